// The Unix layer of the device manager: volume metadata read back and rewritten for a
// restore, the user's mount options, the agent's mount points and their registries,
// the patient unmount, and the file-system properties and sizes of a path.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "agentutils/ConnectorConfig.h"
#include "framework/src/NameValueCollection.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/unix/solaris/tests/FakeASMInstance.h"
#include "framework/unix/solaris/tests/OsdepTestSupport.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/tests/PlantedLinks.h"

using namespace unix_test;
using namespace osdep_test;

namespace {

// The comma expression runs setenv while this translation unit's statics are set up, ahead of the
// test registrations further down, so the variable is in the environment before a test body
// starts. The last argument of setenv, 1, replaces a value inherited from the shell. The bool
// itself carries nothing; it only gives the call an initializer to live in.
const bool kScaled = (::setenv("KDR_TEST_TIMESCALE", "0.0001", 1), true);
// The declaration a rewritten document starts with, with no line break after it. Expected texts
// are built as this string plus one element whose attributes stand in alphabetical order, because
// the comparisons are byte for byte.
const char* const kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// One shared configuration object serves the whole process, so a value set through this reference
// stays for the rest of the test and is seen by every device manager in it. Tests that change a
// setting halfway put it back before their later steps.
ConnectorConfig& config() { return KeldoraSingleton<ConnectorConfig>::ref(); }

// Directory commands on the test's own folder run for real; every other command is canned.
class DirStub : public StubUtils {
public:
    using StubUtils::runPopenCmd;
    // The using declaration above keeps the base's other runPopenCmd overloads visible; without
    // it, declaring this override would hide them.
    int runPopenCmd(const std::string& cmd, int& exitcode, bool logfailure, uint64_t lines, std::string& Output,
                    bool logCmd) override {
        // The counts have to equal the lengths of the literals, 6 for "rmdir " and 20 for "umask
        // 022; mkdir -p ". If the command text of the code under test changes, its commands fall
        // through to the canned branch, no folder is made or removed, and the folder checks below
        // fail.
        if (cmd.compare(0, 6, "rmdir ") == 0 || cmd.compare(0, 20, "umask 022; mkdir -p ") == 0) {
            // Real commands skip StubUtils::runPopenCmd, so they are noted here by hand.
            // MountFromMetadataTriesTheCandidates compares this list with the exact rmdir commands
            // it expects, and VolumeScanRoads expects it to be empty.
            commands.push_back(cmd);
            // The qualified call names the UnixUtils version directly, so it is not dispatched
            // back to this override or to the canned one in between.
            return UnixUtils::runPopenCmd(cmd, exitcode, logfailure, lines, Output, logCmd);
        }
        return StubUtils::runPopenCmd(cmd, exitcode, logfailure, lines, Output, logCmd);
    }
};

// A new fixture object is built for each test, so folder, device manager and recorded commands
// start fresh. Members are built in the order declared and destroyed in reverse: dm is built from
// dir and therefore has to follow it, and the folder outlives both dm and stub.
class VolumesTest : public ::testing::Test {
protected:
    // The shared configuration is pointed at this test's folder in the constructor body, which
    // runs after dm and stub have been built.
    VolumesTest() : dm(dir) { config().init(dir.path(), true); }
    TempDir dir;
    TestDm dm;
    DirStub stub;
};

// Reads a fully attributed volume element, then a sparse one, then nine documents that must be
// refused without touching the output object.
TEST_F(VolumesTest, VolumeDetailsFromMetadata) {
    VolumeDetails d;
    ASSERT_EQ(0, dm.getVolumeDetailsFromMetadata(
                     "<logicalVolume volName=\"/dev/dsk/c1t0d0s0\" mountPoint=\"/data\" isLogVolume=\"true\" "
                     "logVolumeUniqueId=\"L\" uniqueId=\"U\" lvmType=\"zfs\" vgName=\"p\" vgUuid=\"7\" isLVM=\"true\" "
                     "mountDirectories=\"/a /b\" fsType=\"ufs\" mountOptions=\"rw\" blockSize=\"8192\"/>",
                     d));
    EXPECT_EQ("/dev/dsk/c1t0d0s0", d.getVolUuid());
    EXPECT_EQ("/data", d.getMountPoint());
    EXPECT_TRUE(d.isLogVolume());
    EXPECT_EQ("L", d.logvolUuid());
    EXPECT_EQ("U", d.uniqueId());
    EXPECT_EQ("zfs", d.getLvmType());
    EXPECT_EQ("p", d.getVgName());
    EXPECT_EQ("7", d.getVgUuid());
    EXPECT_TRUE(d.isLvm());
    // The value "/a /b" comes back as one entry. It is not split at the blank, so a caller that
    // wants single directories has to do that itself.
    EXPECT_EQ(std::vector<std::string>{"/a /b"}, d.getMountPointDirs());
    EXPECT_EQ("ufs", d.getFsProp().getDisplayName());
    EXPECT_EQ("rw", d.getFsProp().getMountOptions());
    EXPECT_EQ(8192, d.getFsProp().getBlkSize());

    VolumeDetails plain;
    // The block size is read as a signed whole number, so "-1" is accepted and returned as -1,
    // while "8k" and "--1" in the table below are refused.
    ASSERT_EQ(0, dm.getVolumeDetailsFromMetadata("<logicalVolume volName=\"v\" blockSize=\"-1\"/>", plain));
    // Without a mountDirectories attribute the list still holds one empty string. A caller that
    // tests the list for being empty would not notice that the attribute was absent.
    EXPECT_EQ(std::vector<std::string>{""}, plain.getMountPointDirs());
    EXPECT_EQ(-1, plain.getFsProp().getBlkSize());
    EXPECT_FALSE(plain.isLvm());

    struct Case {
        const char* xml;
        int rc;
    };
    // Two codes keep two stages apart. 5001 means the text is not one complete XML document, which
    // includes a second root element; 5189 means it parsed but is no usable volume: wrong root, no
    // name, an empty name or a block size that is not a number.
    for (const Case& c : {Case{"not xml", 5001}, Case{"<volume volName=\"v\"/>", 5189},
                          Case{"<logicalVolume volName=\"\"/>", 5189}, Case{"<logicalVolume/>", 5189},
                          Case{"<logicalVolume volName=\"v\" blockSize=\"8k\"/>", 5189},
                          Case{"<logicalVolume volName=\"v\" blockSize=\"--1\"/>", 5189},
                          // A document cut short (a stored copy truncated) is no document: a
                          // read-only mount's options or a LUN of the volume may be what is missing.
                          Case{"<logicalVolume volName=\"v\" fsType=\"ufs\" mountOptions=\"ro", 5001},
                          Case{"<logicalVolume volName=\"v\" fsType=\"ufs\"><hostObject uniqueId=\"A\"/>", 5001},
                          Case{"<logicalVolume volName=\"v\"/><logicalVolume volName=\"w\"/>", 5001}}) {
        VolumeDetails untouched;
        // The sentinel shows that a refusal writes nothing. It matters most for blockSize="8k":
        // the name "v" is valid there, and a reader that filled the object while still parsing
        // would already have replaced "keep".
        untouched.setVolUuid("keep");
        EXPECT_EQ(c.rc, dm.getVolumeDetailsFromMetadata(c.xml, untouched)) << c.xml;
        EXPECT_EQ("keep", untouched.getVolUuid()) << c.xml;
    }
}

// parseVolume turns one hostObject element into a LUN description and a partition entry, both
// delivered through a ScanMap. The second half covers lunExtentsMatch, which compares two lists of
// extents.
TEST_F(VolumesTest, HostObjectsParsed) {
    struct Case {
        const char* xml;
        int rc;
        LUN_IDENTIFIER_TYPE type;
        const char* localId;
        bool wholeDisk;
    };
    // The word before the blank in localId chooses the identifier type whatever its case, and the
    // rest becomes the local id: "PCI 3:0:1" gives LUNID_TYPE_PCI_HCTL with "3:0:1". A bare
    // "3:0:1" has no such word, so it is ignored and the type stays the NAA one with an empty
    // local id. Offset 0 counts as the whole disk, offset 1048576 does not.
    const Case cases[] = {
        {"<hostObject uniqueId=\"A\" volumeStartOffset=\"0\" volumeLength=\"9\"/>", 0,
         SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "", true},
        {"<hostObject uniqueId=\"A\" localId=\"PCI 3:0:1\" volumeStartOffset=\"1048576\" volumeLength=\"9\"/>", 0,
         LUNID_TYPE_PCI_HCTL, "3:0:1", false},
        {"<hostObject uniqueId=\"A\" localId=\"hctl 2:0:1:5\" volumeStartOffset=\"0\" volumeLength=\"9\"/>", 0,
         LUNID_TYPE_HCTL, "2:0:1:5", true},
        {"<hostObject uniqueId=\"A\" localId=\"3:0:1\" volumeStartOffset=\"0\" volumeLength=\"9\"/>", 0,
         SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "", true},
        {"<hostObject uniqueId=\"A\" volumeStartOffset=\"0\"/>", 5189, SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "", true},
        {"<hostObject uniqueId=\"\" volumeStartOffset=\"0\" volumeLength=\"9\"/>", 5189,
         SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "", true},
        {"<host uniqueId=\"A\" volumeStartOffset=\"0\" volumeLength=\"9\"/>", 5189,
         SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "", true},
        // An offset or length that is not a whole unsigned number names no extent of the disk.
        {"<hostObject uniqueId=\"A\" volumeStartOffset=\"-5\" volumeLength=\"9\"/>", 5189,
         SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "", true},
        {"<hostObject uniqueId=\"A\" volumeStartOffset=\"0\" volumeLength=\"9abc\"/>", 5189,
         SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "", true},
        {"<hostObject uniqueId=\"A\" volumeStartOffset=\"0\" volumeLength=\"18446744073709551617\"/>", 5189,
         SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "", true},
    };
    // The last three rows hold numbers a lenient conversion would accept: "-5" could turn into a
    // huge unsigned value, "9abc" could be read as 9, and 18446744073709551617 is 2^64 + 1, which
    // would wrap round to 1 in 64 bits.
    for (const Case& c : cases) {
        XmlCommandPtr e(XmlCommand::deserialize(c.xml));
        ScanMap m;
        ASSERT_EQ(c.rc, dm.parseVolume(e.get(), m)) << c.xml;
        if (c.rc != 0) {
            // After a refusal the map holds no partition object, so there is nothing to release
            // and the remaining checks do not apply.
            EXPECT_EQ(nullptr, m.partProp_);
            continue;
        }
        // partProp_ is a raw pointer that the caller has to delete. Taking it into a unique_ptr
        // before the first check frees it on every way out of this round.
        std::unique_ptr<PartitionProp> pp(m.partProp_);
        EXPECT_EQ("A", m.lunDesc_.lunUuid);
        EXPECT_EQ(c.type, m.lunDesc_.lunIdType) << c.xml;
        EXPECT_EQ(c.localId, m.lunDesc_.lunLocalId) << c.xml;
        EXPECT_EQ(c.wholeDisk, pp->useWholeDisk()) << c.xml;
        EXPECT_EQ(9u, pp->getLength());
    }
    // A null element is answered with 5189 rather than dereferenced. The map comes from
    // make_unique because the parameter needs an lvalue, and the temporary lives until the end of
    // the statement.
    EXPECT_EQ(5189, dm.parseVolume(nullptr, *std::make_unique<ScanMap>()));

    const LunExtent a("6D0C4E2A", 0, 1), b("6D0C4E2B", 0, 1);
    struct Match {
        std::vector<LunExtent> left, right;
        bool same;
    };
    // The lists have to be of equal length, so {a} against {a, a} is no match. Order does not
    // count, as {a, b} against {b, a} shows, and two empty lists match.
    for (const Match& m : {Match{{a, a}, {a, b}, true}, Match{{a}, {a, a}, false}, Match{{}, {}, true},
                           Match{{a, b}, {b, a}, true}, Match{{a}, {b}, false}})
        EXPECT_EQ(m.same, dm.lunExtentsMatch(m.left, m.right));
}

// Covers how a path is turned into LUN extents and into a volume identity, for ASM nodes, block
// devices, user folders and paths that do not exist.
TEST_F(VolumesTest, ExtentsAndIdentityOfPaths) {
    struct Case {
        const char* path;
        bool forceoob;
        const char* lun;
    };
    std::filesystem::create_directories(dir.file("asm"));
    for (const Case& c : {Case{"/dev/dsk/c1t0d0s0", true, "INQUIRY_VPD_PAGE_83_NOT_SUPPORTED"},
                          Case{"/dev/keldora/asm/scsi-6D0C4E2ABC", false, "6D0C4E2ABC"},
                          Case{"/no/such/path", false, "INQUIRY_VPD_PAGE_83_NOT_SUPPORTED"}}) {
        std::vector<LunExtent> extents;
        std::vector<LunDesc> vdisks;
        // Naming the base class switches virtual dispatch off, so the UnixVdsManager
        // implementation runs even where a derived class overrides it.
        EXPECT_EQ(0, dm.UnixVdsManager::findLunExtents(c.path, extents, vdisks, c.forceoob)) << c.path;
        // One extent of length 0 is delivered in every row, even for a path that does not exist,
        // and the return code is 0 as well. Only the uuid text tells whether a LUN was identified:
        // "scsi-6D0C4E2ABC" yields what follows "scsi-", the others a fixed "not supported" text.
        ASSERT_EQ(1u, extents.size()) << c.path;
        EXPECT_EQ(c.lun, extents[0].getUuid()) << c.path;
        EXPECT_EQ(0u, extents[0].length());
    }
    std::string uuid;
    EXPECT_EQ(0, dm.findVolumeUuid("/dev/keldora/asm/scsi-6D0C4E2ABC", uuid, false));
    EXPECT_EQ("6D0C4E2ABC", uuid);
    dm.node("/dev/dsk/c1t0d0s0", 9, S_IFBLK);
    EXPECT_EQ(0, dm.findVolumeUuid("/dev/dsk/c1t0d0s0", uuid, false));
    // A block device with no better identity is its own: the path itself comes back as the uuid. A
    // path that is nothing at all fails with 5422 instead, unlike findLunExtents, which reports 0
    // for it.
    EXPECT_EQ("/dev/dsk/c1t0d0s0", uuid);
    EXPECT_EQ(5422, dm.findVolumeUuid("/no/such/path", uuid, false));
    // A path of the user's that holds both words is no ASM node: its file system's device,
    // or the failure when there is none.
    const std::string users = "/u01/keldora_asm", gone = "/u01/keldora-asm-gone";
    dm.node(users, 11, S_IFDIR);
    dm.node(users + "/f-1", 11, S_IFREG);
    dm.node("/dev/dsk/c1t1d0s0", 5, S_IFBLK);
    // The mount entry gives the folder a device, so both the folder and the file f-1 below it have
    // to resolve to /dev/dsk/c1t1d0s0 through the mount table and not through their names.
    dm.setMounts({{"/dev/dsk/c1t1d0s0", users, "ufs"}});
    struct Uuid {
        std::string path;
        int rc;
        const char* uuid;
    };
    for (const Uuid& c : {Uuid{users, 0, "/dev/dsk/c1t1d0s0"}, Uuid{users + "/f-1", 0, "/dev/dsk/c1t1d0s0"},
                          Uuid{gone, 5422, ""}}) {
        // Cleared on each round so that the uuid of the previous row cannot pass for this one's.
        // For the folder that is gone the expected empty string shows that a failure writes
        // nothing.
        uuid.clear();
        EXPECT_EQ(c.rc, dm.findVolumeUuid(c.path, uuid, false)) << c.path;
        EXPECT_EQ(c.uuid, uuid) << c.path;
    }
    std::vector<LunExtent> none;
    std::vector<LunDesc> vdisks;
    ASSERT_EQ(0, dm.UnixVdsManager::findLunExtents(gone, none, vdisks, false));
    ASSERT_EQ(1u, none.size());
    EXPECT_EQ("INQUIRY_VPD_PAGE_83_NOT_SUPPORTED", none[0].getUuid()) << "taken for an ASM node";
    dm.setMounts({});

    // The path has to start with /kdr/mnt/ and name something below it. The folder itself does not
    // qualify, nor does a path that holds the same text further in.
    EXPECT_TRUE(dm.isZjmMountedVolume("/kdr/mnt/x"));
    EXPECT_FALSE(dm.isZjmMountedVolume("/kdr/mnt"));
    EXPECT_FALSE(dm.isZjmMountedVolume("/a/kdr/mnt/x"));
}

// The Oracle provider names an ASM database's volumes by their disk groups: a mounted
// disk group is its own identity, one that ASM does not have mounted is none.
TEST_F(VolumesTest, MountedDiskGroupNamesAreVolumes) {
    FakeASMInstance asmi;
    asmi.groups["DATA"].mounted = true;
    asmi.groups["RECO"].mounted = false;
    struct Case {
        const char* path;
        int rc;
        const char* uuid;
    };
    // A group that is known but not mounted and one that is not known at all end alike, with 5422
    // and an empty identity, so a caller cannot tell them apart by the result.
    for (const Case& c : {Case{"DATA", 0, "DATA"}, Case{"RECO", 5422, ""}, Case{"NONE", 5422, ""}}) {
        std::string uuid;
        EXPECT_EQ(c.rc, dm.findVolumeUuid(c.path, uuid, false)) << c.path;
        EXPECT_EQ(c.uuid, uuid) << c.path;
    }
}

// Runs whole metadata documents through the scan that comes before a restore's mount. What counts
// besides the return code is what stays untouched: the text, the volume uuid and, for the table's
// rows, the list of commands run.
TEST_F(VolumesTest, VolumeScanRoads) {
    struct Case {
        const char* name;
        const char* xml;
        int rc;
    };
    const Case cases[] = {
        {"NAS staging, also LVM", "<logicalVolume volName=\"v\" nasStaging=\"true\" isLVM=\"true\"/>", 0},
        {"plain volume without host objects", "<logicalVolume volName=\"v\" fsType=\"ufs\"/>", 0},
        {"volume manager no provider claims", "<logicalVolume volName=\"v\" isLVM=\"true\" lvmType=\"vxvm\"/>", 0},
        {"bad host object", "<logicalVolume volName=\"v\"><hostObject uniqueId=\"A\"/></logicalVolume>", 5189},
        {"not XML", "{", 5001},
        {"wrong root", "<volume/>", 5189},
        // A document cut short is no document: no provider or LUN scan works from what
        // a reader could still make of it.
        {"pool volume cut inside a host object",
         "<logicalVolume volName=\"v\" isLVM=\"true\" lvmType=\"zfs\" vgName=\"pool1\">"
         "<hostObject uniqueId=\"6D0C4E20000000000000000000000C01\" volumeStartOffset=\"0\" volumeLe",
         5001},
        {"plain volume without its end tag",
         "<logicalVolume volName=\"v\"><hostObject uniqueId=\"6D0C4E20000000000000000000000C01\" "
         "volumeStartOffset=\"0\" volumeLength=\"5\"/>",
         5001},
        {"trailing text after the document", "<logicalVolume volName=\"v\" isLVM=\"true\"/><x", 5001},
    };
    // A return of 0 does not mean that something was scanned. The volume whose manager "vxvm" no
    // provider claims and the plain volume without host objects both succeed and leave text and
    // uuid as they were.
    for (const Case& c : cases) {
        std::string meta = c.xml, voluuid = "keep", mp;
        bool avoid = false;
        EXPECT_EQ(c.rc, dm.scanVolumeAndUpdateMetadata(meta, voluuid, mp, {}, avoid, false, {}, {}, "", {}, false,
                                                       false))
            << c.name;
        // The text has to come back byte for byte in every row, the successful ones included, so
        // even reordered attributes or an added XML declaration would fail here.
        EXPECT_EQ(c.xml, meta) << c.name;
        EXPECT_EQ("keep", voluuid) << c.name;
    }
    // None of the rows above may reach the command line, since each is either refused or has
    // nothing that needs a command.
    EXPECT_TRUE(stub.commands.empty());
    // Already mounted: the mounted-volume scan decides, even for a text that is no XML.
    std::string meta = "{", voluuid, mp;
    bool avoid = false;
    EXPECT_EQ(5001, dm.scanVolumeAndUpdateMetadata(meta, voluuid, mp, {}, avoid, true, {}, {}, "", {}, false, false));
    // Nor is a document cut short taken for the mounted volume's, nor rewritten.
    const std::string cut = "<logicalVolume volName=\"+DATA\" fsType=\"rawfs\"><hostObject uniqueId=\"A\" volumeSta";
    meta = cut;
    EXPECT_EQ(5001, dm.scanVolumeAndUpdateMetadata(meta, voluuid, mp, {}, avoid, true, {}, {}, "", {}, false, false));
    EXPECT_EQ(cut, meta);
}

// updateVolumeWithLunMaps replaces the host objects of a volume with the LUNs a restore presents
// and adds the newly made disks. The affected flag reports whether the volume takes part in the
// restore at all.
TEST_F(VolumesTest, LunMapRewrite) {
    const std::string two = std::string(kHeader) +
                            "<logicalVolume fsType=\"ufs\" volName=\"v\">"
                            "<hostObject uniqueId=\"OLD1\" volumeLength=\"5\" volumeStartOffset=\"0\"/>"
                            "<hostObject uniqueId=\"OLD2\" volumeLength=\"5\" volumeStartOffset=\"0\"/>"
                            "</logicalVolume>";
    // Maps a presented LUN to the localId attribute it gets. Only NEW1 is listed, so in the
    // rewritten document only that host object carries one.
    std::map<std::string, std::string> locals{{"NEW1", "pci 3:0:1"}};
    // Starts as true so that the first check proves the call itself sets the flag to false.
    bool affected = true;

    // Only the first has a mapping: not in the restore, the text exactly as it came.
    std::vector<DiskMapDetails> partial{DiskMapDetails("OLD1", "", "NEW1")};
    std::string meta = two;
    // OLD2 has no record, and one unmapped host object is enough to leave the whole volume out.
    // Nothing is rewritten for OLD1 either, so a volume never comes back half mapped.
    ASSERT_EQ(0, dm.updateVolumeWithLunMaps(meta, partial, locals, affected));
    EXPECT_FALSE(affected);
    EXPECT_EQ(two, meta);

    // Both mapped, one by its old id and one already naming a presented LUN; two new
    // disks go in front, the later one first.
    std::vector<DiskMapDetails> maps{
        DiskMapDetails("OLD1", "", "NEW1", "S1", "", false, 0, false),
        DiskMapDetails("X", "", "OLD2", "S2", "", false, 0, false),
        DiskMapDetails("OLD1", "2", "NEWA", "SA", "", true, 1024, false),
        DiskMapDetails("OLD1", "3", "NEWB", "SB", "", true, 2048, false),
    };
    meta = two;
    ASSERT_EQ(0, dm.updateVolumeWithLunMaps(meta, maps, locals, affected));
    EXPECT_TRUE(affected);
    // OLD1 becomes NEW1 and gains S1 and the local id. OLD2 is already the target of the record
    // for "X", so its element stays as it is, without even the S2. NEWA and NEWB hang on OLD1 and
    // are marked new: index, scsiId and length come from their records (2, SA, 1024 and 3, SB,
    // 2048), with offset 0 and pvUuid "newpv". Each is put in front, so NEWB ends up first.
    EXPECT_EQ(std::string(kHeader) +
                  "<logicalVolume fsType=\"ufs\" volName=\"v\">"
                  "<hostObject index=\"3\" pvUuid=\"newpv\" scsiId=\"SB\" uniqueId=\"NEWB\" volumeLength=\"2048\" "
                  "volumeStartOffset=\"0\"/>"
                  "<hostObject index=\"2\" pvUuid=\"newpv\" scsiId=\"SA\" uniqueId=\"NEWA\" volumeLength=\"1024\" "
                  "volumeStartOffset=\"0\"/>"
                  "<hostObject localId=\"pci 3:0:1\" scsiId=\"S1\" uniqueId=\"NEW1\" volumeLength=\"5\" "
                  "volumeStartOffset=\"0\"/>"
                  "<hostObject uniqueId=\"OLD2\" volumeLength=\"5\" volumeStartOffset=\"0\"/>"
                  "</logicalVolume>",
              meta);

    // A document cut short is one that does not parse: not in the restore, left as it came,
    // so that the scan after it refuses it rather than a remnant rewritten as whole.
    const std::string cut = "<logicalVolume fsType=\"ufs\" volName=\"v\">"
                            "<hostObject uniqueId=\"OLD1\" volumeLength=\"5\" volumeStartOffset=\"0\"/>"
                            "<hostObj";
    // With a text that does not parse the flag is not written at all, whichever value it had, and
    // the return code is 0. A caller therefore has to set the flag before the call and cannot rely
    // on the call to clear it.
    for (const bool before : {false, true}) {
        meta = cut;
        affected = before;
        ASSERT_EQ(0, dm.updateVolumeWithLunMaps(meta, maps, locals, affected));
        EXPECT_EQ(before, affected);
        EXPECT_EQ(cut, meta);
    }

    // A record marked new is no match by component uuid; an index must agree.
    std::vector<DiskMapDetails> onlyNew{DiskMapDetails("OLD1", "", "NEW1", "", "", true, 5, false)};
    meta = "<logicalVolume volName=\"v\"><hostObject uniqueId=\"OLD1\" volumeStartOffset=\"0\" "
           "volumeLength=\"5\"/></logicalVolume>";
    const std::string one = meta;
    ASSERT_EQ(0, dm.updateVolumeWithLunMaps(meta, onlyNew, locals, affected));
    // The flag is still true from the last round of the loop above, so this also shows that a text
    // that parses but finds no mapping sets it back to false.
    EXPECT_FALSE(affected);
    EXPECT_EQ(one, meta);

    // Two volumes of one image: each takes only the new disks of its own LUNs.
    std::vector<DiskMapDetails> image{
        DiskMapDetails("A1", "", "NA1", "", "", false, 0, false),
        DiskMapDetails("B1", "", "NB1", "", "", false, 0, false),
        DiskMapDetails("B1", "", "NB2", "", "", true, 64, false),
    };
    std::string volA = "<logicalVolume volName=\"a\"><hostObject uniqueId=\"A1\" volumeStartOffset=\"0\" "
                       "volumeLength=\"5\"/></logicalVolume>";
    std::string volB = "<logicalVolume volName=\"b\"><hostObject uniqueId=\"B1\" volumeStartOffset=\"0\" "
                       "volumeLength=\"5\"/></logicalVolume>";
    ASSERT_EQ(0, dm.updateVolumeWithLunMaps(volA, image, locals, affected));
    EXPECT_TRUE(affected);
    // A1 has a plain record and is mapped to NA1. NB2 belongs to B1, which is no LUN of this
    // volume, so it must not turn up here although the same list of maps is passed for both
    // volumes.
    EXPECT_EQ(std::string::npos, volA.find("NB2"));
    ASSERT_EQ(0, dm.updateVolumeWithLunMaps(volB, image, locals, affected));
    EXPECT_NE(std::string::npos, volB.find("uniqueId=\"NB2\""));

    // A generic volume-manager volume is matched by its name.
    meta = "<logicalVolume fsType=\"Generic LVM Volume\" volName=\"/dev/vg1\"/>";
    std::vector<DiskMapDetails> generic{DiskMapDetails("vg1", "", "N")};
    // No host object is needed on this road. The record's "vg1" is compared with the volume name
    // without its "/dev/" part.
    ASSERT_EQ(0, dm.updateVolumeWithLunMaps(meta, generic, locals, affected));
    EXPECT_TRUE(affected);

    // No host object at all, and texts that are no volume.
    meta = "<logicalVolume volName=\"v\"/>";
    ASSERT_EQ(0, dm.updateVolumeWithLunMaps(meta, maps, locals, affected));
    EXPECT_FALSE(affected);
    meta = "not xml";
    // Text that does not parse gives 0 here, as the cut document did, while a well-formed document
    // with another root gives 5189. The code alone therefore does not prove that the text was a
    // volume.
    EXPECT_EQ(0, dm.updateVolumeWithLunMaps(meta, maps, locals, affected));
    meta = "<volume/>";
    EXPECT_EQ(5189, dm.updateVolumeWithLunMaps(meta, maps, locals, affected));
}

// The metadata holds LUN ids as the host read them (upper case); the appliance may spell
// the same ids with lower-case digits in its maps.
TEST_F(VolumesTest, LunMapRewriteMatchesIdsWhateverTheirCase) {
    const std::string oldId = "6D0C4E20000000000000000000000A1B", newId = "6d0c4e20000000000000000000000c2d";
    const std::string meta0 = "<logicalVolume fsType=\"ufs\" volName=\"v\"><hostObject uniqueId=\"" + oldId +
                              "\" volumeLength=\"5\" volumeStartOffset=\"0\"/></logicalVolume>";
    // The keys are in lower case while the metadata spells the old id in upper case, so the lookup
    // of the local id has to ignore case just as the matching of the maps does.
    std::map<std::string, std::string> locals{{"6d0c4e20000000000000000000000a1b", "pci 3:0:1"},
                                              {newId, "pci 3:0:2"}};
    struct Case {
        const char* name;
        std::vector<DiskMapDetails> maps;
        std::vector<std::string> found;
    };
    // A replaced id takes the spelling of the map, so newId appears in lower case. In the second
    // row the LUN is already the presented one: its upper-case spelling from the metadata stays,
    // and only the local id is added, found under the lower-case key.
    const Case cases[] = {
        {"by component uuid",
         {DiskMapDetails("6d0c4e20000000000000000000000a1b", "", newId, "S1", "", false, 0, false)},
         {"uniqueId=\"" + newId + "\"", "scsiId=\"S1\"", "localId=\"pci 3:0:2\""}},
        {"already the presented LUN",
         {DiskMapDetails("X", "", "6d0c4e20000000000000000000000a1b", "S1", "", false, 0, false)},
         {"uniqueId=\"" + oldId + "\"", "localId=\"pci 3:0:1\""}},
        {"a new disk of the volume's LUN",
         {DiskMapDetails("6d0c4e20000000000000000000000a1b", "", newId, "S1", "", false, 0, false),
          DiskMapDetails("6d0c4e20000000000000000000000a1b", "2", "6d0c4e20000000000000000000000e3f", "S2", "", true,
                         64, false)},
         {"uniqueId=\"6d0c4e20000000000000000000000e3f\""}},
    };
    for (const Case& c : cases) {
        // The call rewrites the text it is given, so every row starts from a fresh copy of the
        // metadata.
        std::string meta = meta0;
        bool affected = false;
        std::vector<DiskMapDetails> maps = c.maps;
        ASSERT_EQ(0, dm.updateVolumeWithLunMaps(meta, maps, locals, affected)) << c.name;
        EXPECT_TRUE(affected) << c.name;
        for (const std::string& f : c.found) EXPECT_NE(std::string::npos, meta.find(f)) << c.name << ": " << meta;
    }
}

TEST_F(VolumesTest, RemovalOfAVolumesLuns) {
    struct Case {
        const char* xml;
        int volumeRc;
        int lunsRc;
    };
    // A volume that lists no host objects leaves nothing to remove, and that counts as success.
    // Text that does not parse and a foreign root are told apart by the same two codes as
    // elsewhere.
    for (const Case& c : {Case{"not xml", 5001, 5001}, Case{"<x/>", 5189, 5189},
                          Case{"<logicalVolume volName=\"v\"/>", 0, 0}})
        EXPECT_EQ(c.volumeRc, dm.removeVolume(c.xml)) << c.xml;
    EXPECT_EQ(5001, dm.removeLuns("not xml", {}, false, false));
    EXPECT_EQ(5189, dm.removeLuns("<x/>", {}, false, false));
}

// fetchMountOptions has two forms, one reading the user's restore options and one reading a list
// of volume maps; both are covered here, together with fetchMigrationOptions. All three pick the
// entries that concern one volume, described by its metadata.
TEST_F(VolumesTest, MountOptionsOfARestore) {
    // The recorded mount point and the LUN id are what options are matched against. The EpicMode
    // step and the volume-map steps below depend on "/epic/prd01", so changing it changes their
    // expected values too.
    const std::string meta = "<logicalVolume volName=\"v\" mountPoint=\"/epic/prd01\">"
                             "<hostObject uniqueId=\"6D0C4E2000AA\" volumeStartOffset=\"0\" volumeLength=\"1\"/>"
                             "</logicalVolume>";
    auto opt = [](const std::string& name, const std::string& value, const std::string& extra = "") {
        return "<restore-option name=\"" + name + "\" value=\"" + value + "\" " + extra + "/>";
    };
    auto doc = [](const std::vector<std::string>& opts) {
        std::string d = "<restore-options>";
        for (const auto& o : opts) d += o;
        return d + "</restore-options>";
    };
    // The part after the colon, 6D0C4E2000, is shorter than the volume's LUN id 6D0C4E2000AA and
    // still matches, because the LUN id begins with it. What stands before the colon takes no
    // part.
    const std::string disk = "objectidtype=\"hyxtargetdeviceid\" objectid=\"x:6D0C4E2000\"";
    std::filesystem::create_directories(dir.file("taken"));
    std::ofstream(dir.file("taken/f")) << "x";
    struct Case {
        const char* name;
        std::string options;
        int rc;
        std::vector<std::string> mountPoints;
        bool mapOnly;
    };
    const std::string d = dir.path();
    // Every path is put into one plain form before it is judged: " <dir>//a/ " loses its blanks,
    // the doubled slash and the trailing one and becomes "<dir>/a". By the same steps "///" and "
    // " have nothing left and are refused. An empty value is different: it is skipped as if the
    // option were not there, and the result is 0.
    const Case cases[] = {
        {"per image, normalised", doc({opt("mountpointperimage", " " + d + "//a/ ")}), 0, {d + "/a"}, false},
        {"first per image wins", doc({opt("mountpointperimage", d + "/a"), opt("mountpointperimage", d + "/b")}), 0,
         {d + "/a"}, false},
        {"per disk overrides", doc({opt("mountpointperimage", d + "/a"), opt("mountpointperdisk", d + "/c", disk)}), 0,
         {d + "/c"}, false},
        {"another volume's disk option", doc({opt("mountpointperdisk", d + "/c", disk + " volume=\"/other\"")}), 0, {},
         false},
        {"maponly, whatever its value", doc({opt("maponly", "false")}), 0, {}, true},
        {"lone slash", doc({opt("mountpointperimage", "///")}), 5200, {}, false},
        {"blanks", doc({opt("mountpointperimage", "  ")}), 5200, {}, false},
        {"relative", doc({opt("mountpointperimage", "data")}), 5200, {}, false},
        {"per image with ..", doc({opt("mountpointperimage", d + "/a/../../victim")}), 5200, {}, false},
        {"per image with .", doc({opt("mountpointperimage", d + "/./a")}), 5200, {}, false},
        {"per disk with ..", doc({opt("mountpointperdisk", d + "/..", disk)}), 5200, {}, false},
        // The mount table holds one mount a line, its fields split by tabs: such a mount
        // would be lost to every later unmount.
        {"per image with a line feed", doc({opt("mountpointperimage", d + "/a&#10;b")}), 5200, {}, false},
        {"per image with a tab", doc({opt("mountpointperimage", d + "/a&#9;b")}), 5200, {}, false},
        {"per disk with a carriage return", doc({opt("mountpointperdisk", d + "/a&#13;b", disk)}), 5200, {}, false},
        {"empty value skipped", doc({opt("mountpointperimage", "")}), 0, {}, false},
        {"non-empty directory", doc({opt("mountpointperimage", d + "/taken")}), 5901, {}, false},
        {"wrong root", "<options/>", 5189, {}, false},
        {"not xml", "{", 5001, {}, false},
        // A document that is not well formed is refused whole: the recovering reader would
        // cut the value at the bare "&" and mount elsewhere, drop the option with the "<",
        // or lose the map-only choice at the cut.
        {"bare ampersand", doc({opt("mountpointperimage", d + "/R&D")}), 5001, {}, false},
        {"angle bracket", doc({opt("mountpointperimage", d + "/img"), opt("mountpointperdisk", d + "/a<b", disk)}),
         5001, {}, false},
        {"cut short", "<restore-options>" + opt("mountpointperimage", d + "/a") + "<restore-option name=\"maponly\"",
         5001, {}, false},
        {"unclosed root", "<restore-options>" + opt("mountpointperimage", d + "/a"), 5001, {}, false},
    };
    for (const Case& c : cases) {
        // The stale entry has to be gone in every row, the refused ones included, so a caller
        // never goes on with the mount points of an earlier call.
        std::vector<std::string> mps{"stale"};
        bool mapOnly = false, drive = false;
        // The row's name doubles as the job id. Claims on mount points are kept per job, and
        // several rows ask for the same folder "a", so a shared id would let one row influence the
        // next.
        EXPECT_EQ(c.rc, dm.fetchMountOptions(meta, c.options, NameValueCollection(), c.name, "", false, mps, mapOnly,
                                             drive))
            << c.name;
        EXPECT_EQ(c.mountPoints, mps) << c.name;
        EXPECT_EQ(c.mapOnly, mapOnly) << c.name;
    }

    // One per-disk mount point for two disks of one job; the same disk again is fine.
    const std::string meta2 = "<logicalVolume volName=\"w\"><hostObject uniqueId=\"6D0C4E2000BB\" "
                              "volumeStartOffset=\"0\" volumeLength=\"1\"/></logicalVolume>";
    const std::string x = doc({opt("mountpointperdisk", d + "/x", disk)});
    const std::string xb =
        doc({opt("mountpointperdisk", d + "/x", "objectidtype=\"hyxtargetdeviceid\" objectid=\"6D0C4E2000BB\"")});
    std::vector<std::string> mps;
    bool mapOnly = false, drive = false;
    ASSERT_EQ(0, dm.fetchMountOptions(meta, x, NameValueCollection(), "jobX", "", false, mps, mapOnly, drive));
    // The second call names the disk in lower case and without the "x:" part. It is still the disk
    // that holds the claim on "/x", so asking again within jobX succeeds.
    EXPECT_EQ(0, dm.fetchMountOptions(meta, doc({opt("mountpointperdisk", d + "/x",
                                                     "objectidtype=\"hyxtargetdeviceid\" objectid=\"6d0c4e2000\"")}),
                                      NameValueCollection(), "jobX", "", false, mps, mapOnly, drive));
    // Here the same folder is asked for disk 6D0C4E2000BB while jobX already holds it for the
    // other disk. The clash is reported as 5295, and the mount points of the earlier calls are
    // cleared.
    EXPECT_EQ(5295, dm.fetchMountOptions(meta2, xb, NameValueCollection(), "jobX", "", false, mps, mapOnly, drive));
    EXPECT_TRUE(mps.empty());

    // EpicMode derives the volume's own mount point from the recorded one.
    ASSERT_TRUE(config().set(ConnectorConfig::EPIC_MODE, "true"));
    ASSERT_EQ(0, dm.fetchMountOptions(meta, doc({opt("mountpointperimage", d + "/epic/sup")}), NameValueCollection(),
                                      "jobE", "", false, mps, mapOnly, drive));
    // The recorded name prd01 ends in the number 01, which is put after the option's value:
    // "/epic/sup" becomes "/epic/sup01". Several volumes of one image can thus share one option
    // and still get folders of their own.
    EXPECT_EQ(std::vector<std::string>{d + "/epic/sup01"}, mps);
    // Switched off again because the steps that follow expect the option's value without that
    // number, such as "/p_1" for the postfix.
    ASSERT_TRUE(config().set(ConnectorConfig::EPIC_MODE, "false"));

    // The map-only flag of the image, and a postfix.
    mapOnly = false;
    // No maponly option is given; the true argument alone has to set the flag. The postfix goes
    // straight onto the value, so "/p" and "_1" give "/p_1".
    ASSERT_EQ(0, dm.fetchMountOptions(meta, doc({opt("mountpointperimage", d + "/p")}), NameValueCollection(), "jobP",
                                      "_1", true, mps, mapOnly, drive));
    EXPECT_TRUE(mapOnly);
    EXPECT_EQ(std::vector<std::string>{d + "/p_1"}, mps);
    // The postfix comes out of the image's metadata (the spec's mount point): what it adds
    // is held to the same rule as the option's value.
    for (const std::string& postfix : {std::string("_a\nb"), std::string("_a\tb"), std::string("/../../etc")}) {
        mps.clear();
        // The check has to look at the joined path. The option "/q" is fine by itself, but with
        // the postfix "/../../etc" it would lead out of the folder, and a line feed or tab from
        // the postfix would spoil a line of the mount table.
        EXPECT_EQ(5200, dm.fetchMountOptions(meta, doc({opt("mountpointperimage", d + "/q")}), NameValueCollection(),
                                             "jobQ", postfix, false, mps, mapOnly, drive))
            << postfix;
        EXPECT_TRUE(mps.empty()) << postfix;
    }

    // Migration targets.
    std::string target = "keep";
    ASSERT_EQ(0, dm.fetchMigrationOptions(meta, doc({opt("targetvgperlv", "/vg1/", disk)}), target));
    EXPECT_EQ("/vg1", target);
    ASSERT_EQ(0, dm.fetchMigrationOptions(meta, doc({opt("targetvgperlv", "/", disk)}), target));
    // A lone "/" has nothing left once its trailing slash is dropped. That counts as success with
    // an empty target, so the earlier "/vg1" is overwritten.
    EXPECT_EQ("", target);
    for (const std::string& broken :
         {doc({opt("targetvgperlv", "/vg&1", disk)}), "<restore-options>" + opt("targetvgperlv", "/vg2", disk)}) {
        target = "keep";
        EXPECT_EQ(5001, dm.fetchMigrationOptions(meta, broken, target)) << broken;
        // A document that does not parse leaves the caller's target alone, in contrast to the
        // empty result above, which replaces it.
        EXPECT_EQ("keep", target) << broken;
    }

    // The volume-map form.
    std::vector<std::string> out;
    // Only the third entry names this volume's recorded mount point. The first belongs to another
    // volume, and "junk" is passed over without failing the call.
    const std::vector<std::string> mounted{"<m backedupmountpoint=\"/other\" mountedmountpoint=\"/o\"/>", "junk",
                                           "<m backedupmountpoint=\"/epic/prd01\" mountedmountpoint=\"/now\"/>"};
    // With false the answer is where the volume is mounted now, "/now". With true, further down,
    // it is the recorded "/epic/prd01", whatever the map says.
    ASSERT_EQ(0, dm.fetchMountOptions(meta, mounted, "", out, false, drive));
    EXPECT_EQ(std::vector<std::string>{"/now"}, out);
    out.clear();
    ASSERT_EQ(0, dm.fetchMountOptions(meta, mounted, "", out, true, drive));
    EXPECT_EQ(std::vector<std::string>{"/epic/prd01"}, out);
    out.clear();
    const std::string tlog = "<logicalVolume volName=\"v\" mountPoint=\"/db_TRANSACTIONLOG\"/>";
    // A recorded mount point that ends in _TRANSACTIONLOG gives success and no mount point. An
    // empty list is therefore a valid answer, whereas metadata without any mountPoint attribute is
    // refused with 5189.
    ASSERT_EQ(0, dm.fetchMountOptions(tlog, mounted, "", out, true, drive));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(5189, dm.fetchMountOptions("<logicalVolume volName=\"v\"/>", mounted, "", out, true, drive));
    // An entry that is not well formed is skipped, not read up to its flaw.
    out.clear();
    // The bare "&" is what makes the entry malformed. A recovering reader could deliver "/now", a
    // plausible path that nobody asked for.
    ASSERT_EQ(0, dm.fetchMountOptions(meta, {"<m backedupmountpoint=\"/epic/prd01\" mountedmountpoint=\"/now&R\"/>"}, "",
                                      out, false, drive));
    EXPECT_TRUE(out.empty());

    // A mount point out of a volume map, or the recorded one, is held to the rule of the
    // restore options: the mount table could not show it, or it would lead elsewhere.
    const struct {
        const char* name;
        std::string mountPoint;
    } unplain[] = {
        {"line feed", d + "/a&#10;b"},   {"tab", d + "/a&#9;b"}, {"carriage return", d + "/a&#13;b"},
        {"dot dot", d + "/x/../../etc"}, {"dot", d + "/./a"},
    };
    // Each path is tried twice, once as the mounted point of a map and once as the recorded one.
    // The control characters are written as character references, which the XML reader turns into
    // real ones, so the check has to be made on the decoded value and not on the document's text.
    for (const auto& c : unplain) {
        const std::vector<std::string> map{"<m backedupmountpoint=\"/epic/prd01\" mountedmountpoint=\"" + c.mountPoint +
                                           "\"/>"};
        out.clear();
        EXPECT_EQ(5200, dm.fetchMountOptions(meta, map, "", out, false, drive)) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
        const std::string recorded = "<logicalVolume volName=\"v\" mountPoint=\"" + c.mountPoint + "\"/>";
        EXPECT_EQ(5200, dm.fetchMountOptions(recorded, map, "", out, true, drive)) << c.name << " (recorded)";
        EXPECT_TRUE(out.empty()) << c.name << " (recorded)";
    }
    // A name that is no folder (an ASM volume's disk group) passes as before.
    out.clear();
    const std::string asmVolume = "<logicalVolume volName=\"DG1\" mountPoint=\"DG1\"/>";
    ASSERT_EQ(0, dm.fetchMountOptions(asmVolume, {"<m backedupmountpoint=\"DG1\" mountedmountpoint=\"DG2\"/>"}, "", out,
                                      false, drive));
    EXPECT_EQ(std::vector<std::string>{"DG2"}, out);
}

// LUN ids are hexadecimal: the host writes them in upper case, the appliance may spell the
// disk an option is for with lower-case digits. It is the same disk, and its option counts.
TEST_F(VolumesTest, PerDiskOptionsMatchIdsWhateverTheCaseOfTheirDigits) {
    const std::string meta = "<logicalVolume volName=\"v\" mountPoint=\"/u01\">"
                             "<hostObject uniqueId=\"6D0C4E2000AA\" volumeStartOffset=\"0\" volumeLength=\"1\"/>"
                             "</logicalVolume>";
    const std::string d = dir.path();
    struct Case {
        const char* name;
        std::string attrs;
        bool taken;
    };
    // What follows the colon, or the whole value when there is none, has to be the beginning of
    // the LUN id 6D0C4E2000AA. "6d0c4e2000" is; "6d0c4e2000ab" differs in its last digit, and
    // "6d0c4e2000aa0" is longer than the id. The volume attribute is compared without regard to
    // case too.
    const Case cases[] = {
        {"upper case", "objectid=\"x:6D0C4E2000\"", true},
        {"lower case", "objectid=\"x:6d0c4e2000\"", true},
        {"mixed case, no colon", "objectid=\"6d0C4e2000Aa\"", true},
        {"lower-case volume", "objectid=\"x:6d0c4e2000\" volume=\"6d0c4e2000aa\"", true},
        {"another disk", "objectid=\"x:6d0c4e2000ab\"", false},
        {"a longer id", "objectid=\"x:6d0c4e2000aa0\"", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Folder and job are numbered per row, so no claim of an earlier row is in the way. The
        // counter moves on only in the next statement, after both have used the same number.
        const std::string mp = d + "/disk" + std::to_string(n);
        const std::string job = "jobC" + std::to_string(n++);
        // The same attributes go on a mount option and on a migration option, so that both calls
        // below are held to the same matching rule.
        const std::string opts = "<restore-options><restore-option name=\"mountpointperdisk\" value=\"" + mp +
                                 "\" objectidtype=\"hyxtargetdeviceid\" " + c.attrs +
                                 "/><restore-option name=\"targetvgperlv\" value=\"/vg\" "
                                 "objectidtype=\"hyxtargetdeviceid\" " + c.attrs + "/></restore-options>";
        std::vector<std::string> mps;
        bool mapOnly = false, drive = false;
        EXPECT_EQ(0, dm.fetchMountOptions(meta, opts, NameValueCollection(), job, "", false, mps, mapOnly, drive))
            << c.name;
        // An option meant for another disk is no error. The call returns 0 with an empty list, and
        // the migration target stays empty in the same way.
        EXPECT_EQ(c.taken ? std::vector<std::string>{mp} : std::vector<std::string>{}, mps) << c.name;
        std::string target;
        EXPECT_EQ(0, dm.fetchMigrationOptions(meta, opts, target)) << c.name;
        EXPECT_EQ(c.taken ? "/vg" : "", target) << c.name;
    }
}

TEST_F(VolumesTest, VolumeMountPointsPerJob) {
    const std::string p = dir.file("vol");
    std::string out;
    std::vector<std::string> dirs;
    // This form also creates the folder and notes in dirs the deepest directory that was there
    // before, here the test's own folder. The note can later serve as the stop directory of a
    // release.
    ASSERT_EQ(0, dm.getNextVolumeMountPoint(p, "job1", out, dirs, "/src", true));
    EXPECT_EQ(p, out);
    EXPECT_EQ(std::vector<std::string>{dir.path()}, dirs);
    EXPECT_TRUE(std::filesystem::is_directory(p));
    ASSERT_EQ(0, dm.getNextVolumeMountPoint(p, "job1", out, "/src", true));
    // Each further request of the same job for the same path gets the next number: "vol", then
    // "vol_1", then "vol_2". The names are counted in the job's registry and not on disk, since
    // "vol_1" was never created and is still not handed out again.
    EXPECT_EQ(p + "_1", out);
    EXPECT_FALSE(std::filesystem::exists(p + "_1")) << "the short form never creates it";
    ASSERT_EQ(0, dm.getNextVolumeMountPoint(p, "job1", out, "/src", false));
    EXPECT_EQ(p + "_2", out);
    EXPECT_TRUE(dm.isMountPointValidForJob(p, "job1"));
    EXPECT_TRUE(dm.isBackupStagingMountpoint(p + "_1"));

    // Another job: an empty directory is taken as it is; mounted, full or a file is refused.
    ASSERT_EQ(0, dm.getNextVolumeMountPoint(p, "job2", out, "/src", false));
    // The count is kept per job, so job2 gets the bare name although job1 holds it and three names
    // exist there.
    EXPECT_EQ(p, out);
    dm.setMounts({{"/dev/dsk/c1t0d0s0", p, "ufs"}});
    EXPECT_EQ(5903, dm.getNextVolumeMountPoint(p, "job3", out, "/src", false));
    // A refused request empties the output, so the path that job2 was given just before cannot be
    // taken for job3's.
    EXPECT_EQ("", out);
    dm.setMounts({});
    std::ofstream(p + "/f") << "x";
    // Made here for the check at the end of this step: an empty folder that nobody has mounted on
    // is valid for job3, while "vol" itself now holds a file and is not.
    std::filesystem::create_directories(p + "_1");
    EXPECT_EQ(5901, dm.getNextVolumeMountPoint(p, "job3", out, "/src", false));
    std::ofstream(dir.file("file")) << "x";
    // The three refusals have their own codes: 5903 for a folder that is a mount point, 5901 for
    // one that is not empty and 5902 for a path that is no directory.
    EXPECT_EQ(5902, dm.getNextVolumeMountPoint(dir.file("file"), "job3", out, "/src", false));
    EXPECT_FALSE(dm.isMountPointValidForJob(p, "job3"));
    EXPECT_TRUE(std::filesystem::exists(p + "/f")) << "nothing is removed to find out";
    EXPECT_TRUE(dm.isMountPointValidForJob(p + "_1", "job3"));
    EXPECT_TRUE(std::filesystem::exists(p + "_1"));

    // A log destination that is no directory gets its own name.
    ASSERT_EQ(0, dm.getNextVolumeMountPoint(dir.file("data"), "job4", out, "db_ARCHIVELOG", false));
    // The source "db_ARCHIVELOG" has no leading slash, so it cannot be a folder, and the
    // destination gets "_Log" added. "/u01/db_archivelog" below is an absolute path and leaves the
    // name as it is.
    EXPECT_EQ(dir.file("data_Log"), out);
    ASSERT_EQ(0, dm.getNextVolumeMountPoint(dir.file("data"), "job4", out, "/u01/db_archivelog", false));
    EXPECT_EQ(dir.file("data"), out);

    // Releases drop the registry entries.
    EXPECT_EQ(0, dm.releaseMountPoint("", false, "job1", ""));
    EXPECT_FALSE(dm.isBackupStagingMountpoint(p + "_1"));
    dm.addBackupStagingMountPoint("job5", "/stage");
    EXPECT_TRUE(dm.isBackupStagingMountpoint("/stage"));
    dm.releaseMountPoint("/stage", false, "job5", "");
    EXPECT_FALSE(dm.isBackupStagingMountpoint("/stage"));
}

TEST_F(VolumesTest, FreeAndStagingMountPoints) {
    std::string mp;
    ASSERT_EQ(0, dm.getNextFreeMountPoint("job1", mp));
    // A result of 0 from find means the path starts with this text: the root, the job id and
    // "_mountpoint_". Without a job id the prefix is just "mountpoint_", and both folders really
    // exist afterwards.
    EXPECT_EQ(0u, mp.find(dm.root() + "job1_mountpoint_")) << mp;
    EXPECT_TRUE(std::filesystem::is_directory(mp));
    std::string other;
    ASSERT_EQ(0, dm.getNextFreeMountPoint("", other));
    EXPECT_EQ(0u, other.find(dm.root() + "mountpoint_"));
    EXPECT_NE(mp, other);
    // The job id becomes part of a folder name directly under the root. With a slash or as ".." it
    // would lead elsewhere, so it is refused before a folder is made from it.
    for (const char* bad : {"../etc", "a/b", ".."}) {
        std::string out;
        EXPECT_EQ(5427, dm.getNextFreeMountPoint(bad, out)) << bad;
    }

    struct Case {
        const char* user;
        const char* app;
        int rc;
        std::string unique;
    };
    const std::string d = dir.path();
    // A path given by the user is used as it is, otherwise the application id becomes "Staging_"
    // plus the id under the root, so "42" gives Staging_42. With neither, the call succeeds and
    // hands back an empty name. User paths have to be absolute and free of dot parts, and neither
    // source may bring in a line feed or a tab.
    const Case cases[] = {
        {"", "", 0, ""},
        {"", "42", 0, dm.root() + "Staging_42"},
        {"/", "", 5200, ""},
        {"stage", "", 5200, ""},
        {"/srv/../etc/x", "", 5200, ""},
        {"/srv/./x", "", 5200, ""},
        {"", "../../../../srv/s3trav", 5200, ""},
        {"", "..", 5200, ""},
        {"/srv/a\nb", "", 5200, ""},
        {"/srv/a\tb", "", 5200, ""},
        {"", "a\nb", 5200, ""},
        {"", "a\tb", 5200, ""},
    };
    for (const Case& c : cases) {
        // The stale value has to disappear in every row. On a refusal, and when nothing was asked
        // for, the result is the empty string.
        std::string unique = "stale";
        std::vector<std::string> dirs;
        EXPECT_EQ(c.rc, dm.getBackupStagingMountPoint(c.user, c.app, "jobS", unique, "vol", dirs)) << c.user;
        EXPECT_EQ(c.unique, unique) << c.user;
    }
    for (const char* name : {"Staging_a\nb", "Staging_a\tb"})
        EXPECT_FALSE(std::filesystem::exists(dm.root() + name)) << "a folder the mount table cannot name";
    std::string unique;
    std::vector<std::string> dirs;
    // Taking off the first character of d and putting a slash back gives the same path; the
    // doubled and trailing slashes are the point. They collapse to "/stage/db".
    ASSERT_EQ(0, dm.getBackupStagingMountPoint("/" + d.substr(1) + "//stage//db///", "", "jobS", unique, "vol", dirs));
    EXPECT_EQ(d + "/stage/db", unique);
    StubJobSession session;
    session.dbType = "log";
    // While a session whose dbType is "log" is bound, the same path gets "_alog" added, so logs do
    // not share the folder of the data. The registration is declared after the session and is
    // therefore destroyed before it.
    JobSession::Registration bound(&session);
    ASSERT_EQ(0, dm.getBackupStagingMountPoint(d + "/stage/db", "", "jobL", unique, "vol", dirs));
    EXPECT_EQ(d + "/stage/db_alog", unique);
}

// A later agent process (after a restart or a kill) knows which folders the one before
// found and which it made: the found ones stay however they are released, the made ones go.
TEST_F(VolumesTest, FoldersFoundOrMadeBeforeARestart) {
    TmpDataDir tmp;
    const std::string d = dir.path();
    struct Case {
        const char* name;
        std::string mountPoint;  // the user's folder /srv/mine is there before
        std::string stop;        // "=" stands for the folder noted by createDir
        bool force;
        std::vector<std::string> gone, kept;
    };
    // The user's folder /srv/mine has to survive every combination of force, trailing slash and
    // stop directory. In the last two rows the agent makes "new/img" below it, and both levels
    // have to go while "mine" stays.
    const Case cases[] = {
        {"found, plain release", d + "/srv/mine", "", false, {}, {d + "/srv/mine"}},
        {"found, forced, no stop directory", d + "/srv/mine", "", true, {}, {d + "/srv/mine"}},
        {"found, forced, written with a trailing slash", d + "/srv/mine/", "", true, {}, {d + "/srv/mine"}},
        {"found, forced, noted stop directory", d + "/srv/mine", "=", true, {}, {d + "/srv/mine"}},
        {"made, forced, no stop directory", d + "/srv/mine/new/img", "", true, {d + "/srv/mine/new"},
         {d + "/srv/mine"}},
        {"made, forced, noted stop directory", d + "/srv/mine/new/img", "=", true, {d + "/srv/mine/new"},
         {d + "/srv/mine"}},
    };
    for (const Case& c : cases) {
        std::filesystem::create_directories(d + "/srv/mine");
        std::ofstream(d + "/srv/notes") << "the user's";
        std::vector<std::string> noted;
        {
            // The inner block destroys this object before the next one is built. The second device
            // manager begins with empty memory and can know who made a folder only from what the
            // first one left in the shared folder.
            TestDm before(dir);
            std::vector<std::string> points{c.mountPoint};
            ASSERT_EQ(0, before.prepareForMount(points, noted)) << c.name;
        }
        TestDm after(dir);
        // prepareForMount notes the deepest folder that existed. For "/srv/mine/new/img" that is
        // "/srv/mine"; for "/srv/mine" itself it is the mount point, so in that row the stop
        // directory and the released folder are the same.
        const std::string stop = c.stop == "=" ? noted.front() : c.stop;
        EXPECT_EQ(0, after.releaseMountPoint(c.mountPoint, c.force, "", stop)) << c.name;
        for (const auto& g : c.gone) EXPECT_FALSE(std::filesystem::exists(g)) << c.name << " " << g;
        for (const auto& k : c.kept) EXPECT_TRUE(std::filesystem::is_directory(k)) << c.name << " " << k;
        EXPECT_TRUE(std::filesystem::exists(d + "/srv/notes")) << c.name;
        std::filesystem::remove_all(d + "/srv");
    }
}

TEST_F(VolumesTest, ReleasesOfMountPoints) {
    const std::string root = dm.root();
    struct Case {
        const char* name;
        std::vector<std::string> there, made;  // folders there before; folders the agent made
        std::string release, stop;
        bool force;
        int rc;
        std::vector<std::string> gone, kept;
    };
    const std::string d = dir.path();
    // In every row "there" is created behind the agent's back and "made" goes through createDir,
    // which records which folders it created. A forced release removes the mount point and then
    // its parents, and ends at the stop directory, at the root or at the first folder the agent
    // did not make.
    const Case cases[] = {
        {"directly under the root", {}, {root + "x"}, root + "x/", "", true, 0, {root + "x"}, {root}},
        {"stops at the stop directory", {}, {root + "job/vol"}, root + "job/vol", root + "job", true, 0,
         {root + "job/vol"}, {root + "job"}},
        {"up to the root", {}, {root + "job/vol"}, root + "job/vol", root.substr(0, root.size() - 1), true, 0,
         {root + "job/vol", root + "job"}, {root}},
        {"under the root without a stop directory", {}, {root + "job/vol"}, root + "job/vol", "", true, 0,
         {root + "job/vol", root + "job"}, {root}},
        // Without a stop directory the folders the agent made go, and the walk ends at the
        // first one it did not make.
        {"outside the root, no stop directory", {}, {d + "/u/a/b"}, d + "/u/a/b", "", true, 0,
         {d + "/u/a/b", d + "/u/a", d + "/u"}, {d}},
        {"outside the root, no stop directory, below a folder that was there", {d + "/u"}, {d + "/u/a/b"},
         d + "/u/a/b/", "", true, 0, {d + "/u/a/b", d + "/u/a"}, {d + "/u"}},
        {"outside the root, stop directory", {}, {d + "/u/a/b"}, d + "/u/a/b", d + "/u", true, 0,
         {d + "/u/a/b", d + "/u/a"}, {d + "/u"}},
        {"not empty", {}, {d + "/n/f/g"}, d + "/n/f", "", false, 5428, {}, {d + "/n/f"}},
        {"missing", {}, {}, d + "/none", "", false, 5428, {}, {}},
        // A folder that was there before the agent made its own below it stays.
        {"made below a folder that was there", {root + "v"}, {root + "v/y/z"}, root + "v/y/z", "", true, 0,
         {root + "v/y/z", root + "v/y"}, {root + "v"}},
        {"a stop directory that is no ancestor", {d + "/v/x"}, {d + "/v/x/y"}, d + "/v/x/y", d + "/elsewhere", true,
         0, {d + "/v/x/y"}, {d + "/v/x"}},
        {"a path that climbs out of the root", {d + "/v/x"}, {}, root + "../v/x", "", true, 5428, {}, {d + "/v/x"}},
        // A folder of the user's that the mount used as it was stays, forced or not.
        {"the user's folder as the mount point", {d + "/u/mine"}, {d + "/u/mine"}, d + "/u/mine/", "", false, 0, {},
         {d + "/u/mine"}},
        {"the user's folder, forced", {d + "/u/mine"}, {d + "/u/mine"}, d + "/u/mine", "", true, 0, {},
         {d + "/u/mine"}},
        {"a folder under the root that was there", {root + "v"}, {root + "v"}, root + "v", "", true, 0, {root + "v"},
         {root}},
        // Outside the root a folder the agent never saw (an administrator's own mount
        // point) is not the agent's to remove.
        {"outside the root, a folder the agent never made", {d + "/u/admin"}, {}, d + "/u/admin", "", false, 0, {},
         {d + "/u/admin"}},
    };
    for (const Case& c : cases) {
        for (const auto& t : c.there) std::filesystem::create_directories(t);
        std::vector<std::string> made;
        // createDir is called even for folders already listed in "there". It then has nothing to
        // create and records the folder as found, which is what keeps the user's own folder in the
        // later rows.
        for (const auto& m : c.made) ASSERT_EQ(0, dm.createDir(m, made)) << c.name;
        EXPECT_EQ(c.rc, dm.releaseMountPoint(c.release, c.force, "", c.stop)) << c.name;
        for (const auto& g : c.gone) EXPECT_FALSE(std::filesystem::exists(g)) << c.name << " " << g;
        for (const auto& k : c.kept) EXPECT_TRUE(std::filesystem::exists(k)) << c.name << " " << k;
        std::error_code ec;
        // A folder left over would count as "there before" in the next row. The job folder under
        // the root is not cleared here: the second row leaves it behind on purpose of its stop
        // directory and the third expects it to go, so the order of those rows matters. The
        // error_code form keeps a failed cleanup from throwing.
        std::filesystem::remove_all(d + "/u", ec);
        std::filesystem::remove_all(d + "/n", ec);
        std::filesystem::remove_all(d + "/v", ec);
        std::filesystem::remove_all(root + "v", ec);
    }

    // createDir notes the deepest directory that was there.
    std::vector<std::string> dirs;
    ASSERT_EQ(0, dm.createDir(d + "/c/b\\ x/a", dirs));
    EXPECT_TRUE(std::filesystem::is_directory(d + "/c/b x/a"));
    ASSERT_EQ(0, dm.createDir(d + "/c/b x", dirs));
    // The first call makes three levels and notes d, the deepest that existed. By the second call
    // "c/b x" exists, so the note is that folder itself. Notes are added to the list, not
    // replaced, and the backslash before the blank is no part of the folder's name.
    EXPECT_EQ((std::vector<std::string>{d, d + "/c/b x"}), dirs);
    for (const std::string& m : {d + "/c", d + "/c/b x", d + "/c/b x/a"}) {
        struct stat st;
        ASSERT_EQ(0, ::stat(m.c_str(), &st)) << m;
        // Checked for the levels in between as well as for the last one. The mask 07777 takes in
        // the setuid, setgid and sticky bits, so an extra one of those fails too.
        EXPECT_EQ(0755u, st.st_mode & 07777) << m;
    }

    // A path with "." or ".." names another folder than its text: nothing is made, and a
    // folder that was there before is never released.
    std::filesystem::create_directories(d + "/victim");
    for (const std::string& p : {d + "/nonexist/../victim/newdir", d + "/./victim/x", std::string("relative/x")}) {
        std::vector<std::string> none;
        // Refused before anything is made: in the first path, creating the levels one after
        // another would leave "nonexist" behind and then put "newdir" into the victim folder.
        EXPECT_EQ(5427, dm.createDir(p, none)) << p;
        EXPECT_TRUE(none.empty()) << p;
    }
    EXPECT_FALSE(std::filesystem::exists(d + "/nonexist"));
    std::vector<std::string> made;
    ASSERT_EQ(0, dm.createDir(d + "/victim/newdir", made));
    EXPECT_EQ(std::vector<std::string>{d + "/victim"}, made);
    EXPECT_EQ(0, dm.releaseMountPoint(d + "/victim/newdir", true, "", ""));
    EXPECT_FALSE(std::filesystem::exists(d + "/victim/newdir"));
    EXPECT_TRUE(std::filesystem::is_directory(d + "/victim"));
}

// The string repeats the full name of the test that follows, so renaming the test means changing
// both.
KDR_ROOT_TESTS("VolumesTest.MountPointsBehindAUsersLink");

// A mount point the appliance names may lie below a local user's folder: a link she plants
// or swaps in on the way never lets root make folders (and mount) where she points.
TEST_F(VolumesTest, MountPointsBehindAUsersLink) {
    // Handing folders to another user and then acting as that user both need root, so without it
    // the test is skipped rather than failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const planted::User her = planted::User::nobody();
    const std::string d = dir.file("links");
    const std::string home = d + "/home", rootOnly = d + "/etc";
    ::chmod(dir.path().c_str(), 0755);  // she reaches her folder
    struct Case {
        const char* name;
        bool swapping;  // her link swapped with her folder, round after round
    };
    for (const Case& c : {Case{"a link planted on the way", false}, Case{"a link swapped in on the way", true}}) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
        std::filesystem::create_directories(home + "/real");
        std::filesystem::create_directories(rootOnly);
        ::chmod(rootOnly.c_str(), 0755);
        ::symlink(rootOnly.c_str(), (home + "/mnt").c_str());
        // Ownership is given last, when the link and the folder "real" are in place, so that she
        // owns the tree as it stands and can swap the two names herself.
        planted::giveTo(home, her);
        // The link is met in three positions: as the parent of the new folder, as the last part of
        // the path, and further up with two levels still to be made.
        const std::vector<std::string> paths = {home + "/mnt/img", home + "/mnt", home + "/mnt/a/b"};
        std::unique_ptr<planted::ExchangeLoop> loop;
        if (c.swapping) loop.reset(new planted::ExchangeLoop(her, home + "/mnt", home + "/real"));
        for (int round = 0; round < (c.swapping ? 200 : 1); ++round)
            for (const std::string& p : paths) {
                std::vector<std::string> dirs;
                // While her loop runs, the result depends on which of the two entries stood at
                // "mnt" at that moment, so it is checked only for the planted link. For both cases
                // the proof is that nothing appears in root's folder.
                const int rc = dm.createDir(p, dirs);
                if (!c.swapping) {
                    EXPECT_EQ(5427, rc) << c.name << " " << p;
                }
            }
        // The loop has to be stopped before the tree is looked at and before the next round
        // removes it; otherwise her renames would still be changing it.
        if (loop) loop->stop();
        // "img" and "a" are the first names that the listed paths would have created in root's
        // folder had the link been followed.
        EXPECT_FALSE(std::filesystem::exists(rootOnly + "/img")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(rootOnly + "/a")) << c.name;
    }

    // The undo of a folder made in her tree never removes root's folder of that name when
    // her folder has become a link by then.
    std::error_code ec0;
    std::filesystem::remove_all(d, ec0);
    std::filesystem::create_directories(home + "/real");
    std::filesystem::create_directories(rootOnly + "/x");
    planted::giveTo(home, her);
    std::vector<std::string> made;
    ASSERT_EQ(0, dm.createDir(home + "/real/x/y", made));
    std::filesystem::remove_all(home + "/real/x");
    // An empty folder with the same name as the one made through her tree. Once "real" is a link,
    // the recorded path leads exactly here, and a plain rmdir by path would succeed.
    std::filesystem::create_directories(rootOnly + "/x/y");
    ASSERT_EQ(0, planted::asUser(her, [&] {
        return ::rename((home + "/real").c_str(), (home + "/old").c_str()) == 0 &&
                       ::symlink(rootOnly.c_str(), (home + "/real").c_str()) == 0
                   ? 0
                   : 1;
    }));
    // The return codes are left unchecked on purpose of the claim being made: whatever the release
    // reports, forced or not, root's two folders have to be there afterwards.
    for (bool force : {false, true}) dm.releaseMountPoint(home + "/real/x/y", force, "", home);
    EXPECT_TRUE(std::filesystem::is_directory(rootOnly + "/x/y"));
    EXPECT_TRUE(std::filesystem::is_directory(rootOnly + "/x"));
    // Nor does a mount that her link made fail: its unused candidate is not removed
    // through the link.
    std::vector<std::string> candidates{home + "/real/x/y"};
    std::string doc = "<logicalVolume volName=\"c1t0d0s0\" fsType=\"ufs\"/>";
    EXPECT_NE(0, dm.mountDev(doc, candidates, made, "", "j", false));
    EXPECT_TRUE(std::filesystem::is_directory(rootOnly + "/x/y")) << "root's folder went with the failed mount";
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
}

TEST_F(VolumesTest, MountedImagesFile) {
    const std::string file = dir.file("MountedImagesMountPoints");
    dm.addBackupStagingMountPoint("job1", "/mnt/a");
    dm.addBackupStagingMountPoint("job1", "/mnt/with blank");
    dm.addBackupStagingMountPoint("job2", "/mnt/b");
    EXPECT_FALSE(dm.addMountJobAssignedMntPnts(""));
    EXPECT_TRUE(dm.addMountJobAssignedMntPnts("job1"));
    EXPECT_TRUE(dm.addMountJobAssignedMntPnts("job2"));
    EXPECT_TRUE(dm.addMountJobAssignedMntPnts("nojob"));
    // One record a line, job and mount point split by a blank. A mount point that holds a blank
    // cannot be written that way and is left out, while the job's other one is recorded. A job
    // with no mount points succeeds and adds no line, but an empty job id is refused.
    EXPECT_EQ("job1 /mnt/a\njob2 /mnt/b\n", TempDir::read(file));

    std::ofstream(file, std::ios::app) << "job3 /mnt/c d\nbroken\n";
    std::unordered_set<std::string> saved{"/keep"};
    dm.readMountedImageMnts(saved);
    // The result is added to what the set already holds. Lines without exactly two fields are
    // passed over: "job3 /mnt/c d" has three and "broken" has one.
    EXPECT_EQ((std::unordered_set<std::string>{"/keep", "/mnt/a", "/mnt/b"}), saved);
    dm.removeMountedImageMntPnt("/mnt/a");
    // Removing an entry rewrites the file from the records that can be read, so the two malformed
    // lines disappear along with the job1 line.
    EXPECT_EQ("job2 /mnt/b\n", TempDir::read(file));
}

// A record file that cannot be written whole (a full file system) is kept as it was, and
// the failed write is reported.
TEST_F(VolumesTest, MountedImagesFileKeptWhenAWriteFails) {
    const std::string file = dir.file("MountedImagesMountPoints");
    std::string all;
    for (int i = 0; i < 200; ++i) all += "job" + std::to_string(i) + " /mnt/image" + std::to_string(i) + "\n";
    std::ofstream(file) << all;
    for (int i = 0; i < 100; ++i) dm.addBackupStagingMountPoint("late", "/mnt/late" + std::to_string(i));

    struct rlimit old {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old));
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error instead, much as it would on a full file system.
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The 200 lines come to 3980 bytes, so the limit is 1990 and a rewrite with just one line less
    // cannot fit. Only the soft limit is lowered; the hard one stays, so the old value can be put
    // back.
    small.rlim_cur = all.size() / 2;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    dm.removeMountedImageMntPnt("/mnt/image0");
    // The 100 new records are 1690 bytes. They would fit under 1990 if they were first written to
    // a file of their own, so the limit goes down to 1024 to make this write fail too.
    small.rlim_cur = 1024;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    const bool added = dm.addMountJobAssignedMntPnts("late");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);

    // Limit and signal handling are restored before the first expectation, so that the test
    // program's own output does not run into the small limit.
    EXPECT_FALSE(added);
    EXPECT_EQ(all, TempDir::read(file));
    // The new content goes through a "_tmp" file next to the record, and a failed write must not
    // leave that behind.
    EXPECT_FALSE(std::filesystem::exists(file + "_tmp"));
}

TEST_F(VolumesTest, SweepOfOldEmptyDirectories) {
    const std::string root = dm.root();
    for (const char* name : {"old", "young", "oldfull", "oldmounted"}) std::filesystem::create_directories(root + name);
    std::ofstream(root + "oldfull/f") << "x";
    struct utimbuf old = {::time(nullptr) - 2 * 86400, ::time(nullptr) - 2 * 86400};
    // The times are set after the file was put into "oldfull", because creating an entry updates
    // the folder's modification time. Two days, 172800 seconds, count as old; "young" keeps the
    // present time.
    for (const char* name : {"old", "oldfull", "oldmounted"}) ::utime((root + name).c_str(), &old);
    // "oldmounted" is empty and old like "old", so only its line in the mount table keeps it.
    // "oldfull" is kept by its content and "young" by its age.
    dm.setMounts({{"/dev/dsk/c1t0d0s0", root + "oldmounted", "ufs"}});
    EXPECT_EQ(0, dm.removeUnmountedEmptyDirectories());
    EXPECT_FALSE(std::filesystem::exists(root + "old"));
    for (const char* name : {"young", "oldfull", "oldmounted"})
        EXPECT_TRUE(std::filesystem::exists(root + name)) << name;

    // A job's mount point, handed out but not mounted on yet, is that job's: another job's
    // sweep leaves it, however old the folder is, and its mount finds it there.
    for (const char* name : {"Staging_app1", "Staging_app2"}) {
        std::filesystem::create_directories(root + name);
        ::utime((root + name).c_str(), &old);
    }
    std::string out;
    std::vector<std::string> dirs;
    ASSERT_EQ(0, dm.getBackupStagingMountPoint("", "app1", "job1", out, "uuid1", dirs));
    ASSERT_EQ(root + "Staging_app1", out);
    // The root already ends in a slash, so this text has a doubled slash and a trailing one. The
    // sweep still has to see that it means the folder Staging_app2.
    dm.addBackupStagingMountPoint("job2", root + "/Staging_app2/");
    EXPECT_EQ(0, dm.removeUnmountedEmptyDirectories());
    for (const char* name : {"Staging_app1", "Staging_app2"})
        EXPECT_TRUE(std::filesystem::is_directory(root + name)) << name << " was swept while its job held it";
    // Released, it is a stale folder like any other.
    dm.releaseMountPoint("", false, "job2", "");
    EXPECT_EQ(0, dm.removeUnmountedEmptyDirectories());
    EXPECT_FALSE(std::filesystem::exists(root + "Staging_app2"));
    // job1 has released nothing, so its folder outlasts this sweep as well, although the one
    // before it in the same state is gone.
    EXPECT_TRUE(std::filesystem::is_directory(root + "Staging_app1"));
}

// The patient unmount: umount always refused until `freeAfter` checks have passed.
class BusyDm : public TestDm {
public:
    using TestDm::TestDm;
    // The base is not called, so a "successful" unmount of a nested folder does not change the
    // mount table. The nested folders are found again on every attempt, which the call counts in
    // BusyUnmount rely on.
    int umountFS(const std::string& mp, bool force) override {
        calls.push_back(mp + (force ? " -f" : ""));
        return nestedOk && mp != target ? 0 : 5386;
    }
    bool isDirMountPoint(std::string path, bool useStat) override {
        // The counter moves only for the target and only when freeAfter is not negative, because
        // the conditions are tested from left to right. With freeAfter at 3 the first three checks
        // get the ordinary answer and the fourth says the folder is no longer mounted.
        if (path == target && freeAfter >= 0 && ++checks > freeAfter) return false;
        return TestDm::isDirMountPoint(path, useStat);
    }
    std::string target = "/data";
    int freeAfter = -1;
    int checks = 0;
    bool nestedOk = true;
    std::vector<std::string> calls;
};

TEST_F(VolumesTest, BusyUnmount) {
    BusyDm busy(dir);
    // "/database" begins with the text "/data" but does not lie below it. It must not turn up
    // among the nested mount points or the unmount calls.
    busy.setMounts({{"/dev/dsk/c1t0d0s0", "/data", "ufs"},
                    {"/dev/dsk/c1t1d0s0", "/data/a", "ufs"},
                    {"/dev/dsk/c1t2d0s0", "/data/a/b", "ufs"},
                    {"/dev/dsk/c1t3d0s0", "/database", "ufs"}});
    // A path that is not mounted is a success without any umount being tried.
    EXPECT_EQ(0, busy.unmountMntpt("/nothing", false, false));
    EXPECT_TRUE(busy.calls.empty());

    // One retry cycle. The same setting is 0 and "x" further down.
    ASSERT_TRUE(config().set(ConnectorConfig::UNMOUNT_RETRY_DURATION, "1"));
    ASSERT_TRUE(config().set(ConnectorConfig::UNMOUNT_NESTEDVOLUMES_RESTORE, "false"));
    {
        LogCapture log;
        EXPECT_EQ(5386, busy.unmountMntpt("/data", false, true));
        const std::string text = log.text();
        size_t waits = 0;
        // Each search starts one character after the last hit, so a message is counted once. Five
        // waits running from 2 to 32 minutes agree with a doubling: 2, 4, 8, 16, 32.
        for (size_t at = text.find("unmountMntpt: sleeping for "); at != std::string::npos;
             at = text.find("unmountMntpt: sleeping for ", at + 1))
            ++waits;
        EXPECT_EQ(5u, waits);
        for (const char* m : {"sleeping for 2 minutes", "sleeping for 32 minutes"})
            EXPECT_NE(std::string::npos, text.find(m)) << m;
        EXPECT_NE(std::string::npos,
                  text.find("Nested mountpoints present under /data. Unmount the mountpoints /data/a/b /data/a in "
                            "the order mentioned before unmounting /data"))
            << text;
        // The first attempt unforced, then one forced attempt per wait (the nested
        // warning ends each wait's attempts).
        EXPECT_EQ((std::vector<std::string>{"/data", "/data -f", "/data -f", "/data -f", "/data -f", "/data -f"}),
                  busy.calls);
    }

    // Nested unmounting on: deeper first, then /data again; six attempts a wait.
    busy.calls.clear();
    ASSERT_TRUE(config().set(ConnectorConfig::UNMOUNT_NESTEDVOLUMES_RESTORE, "true"));
    EXPECT_EQ(5386, busy.unmountMntpt("/data", false, false));
    // An assertion and not an expectation, because the comparison that follows takes the first
    // four elements and would run past the end of a shorter list.
    ASSERT_GE(busy.calls.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{"/data", "/data", "/data/a/b", "/data/a"}),
              std::vector<std::string>(busy.calls.begin(), busy.calls.begin() + 4));
    // One first attempt, then 5 waits with 6 attempts each, and every attempt makes 3 calls:
    // /data, /data/a/b and /data/a. That is 1 + 90 = 91.
    EXPECT_EQ(1u + 5 * 6 * 3, busy.calls.size());

    // deleteAllMountPoints turns nested unmounting off whatever the setting.
    busy.calls.clear();
    EXPECT_EQ(5386, busy.unmountMntpt("/data", true, false));
    // One first attempt and one for each of the 5 waits, the same as with the setting off, and
    // none for the nested folders.
    EXPECT_EQ(6u, busy.calls.size());
    ASSERT_TRUE(config().set(ConnectorConfig::UNMOUNT_NESTEDVOLUMES_RESTORE, "false"));

    // Freed by someone else during a wait.
    busy.calls.clear();
    busy.freeAfter = 3;
    busy.setMounts({{"/dev/dsk/c1t0d0s0", "/data", "ufs"}});
    {
        LogCapture log;
        EXPECT_EQ(0, busy.unmountMntpt("/data", false, false));
        EXPECT_NE(std::string::npos, log.text().find("/data is not mounted. Ignoring the unmount request"));
    }
    // Three checks find the folder mounted and each is followed by one umount call; the fourth
    // check ends the loop with success. The mount table was cut down to /data alone, so no nested
    // calls are mixed in.
    EXPECT_EQ(3u, busy.calls.size());

    // A cycle count that is no number is read as one cycle; zero cycles give up at once.
    busy.freeAfter = -1;
    busy.calls.clear();
    ASSERT_TRUE(config().set(ConnectorConfig::UNMOUNT_RETRY_DURATION, "0"));
    EXPECT_EQ(5386, busy.unmountMntpt("/data", false, false));
    // With zero cycles only the first attempt is left, and its code is returned.
    EXPECT_EQ(1u, busy.calls.size());
    ASSERT_TRUE(config().set(ConnectorConfig::UNMOUNT_RETRY_DURATION, "x"));
    busy.calls.clear();
    {
        LogCapture log;
        EXPECT_EQ(5386, busy.unmountMntpt("/data", false, false));
        EXPECT_NE(std::string::npos, log.text().find("the value \"x\" of UnmountRetryDuration is not a whole number"));
    }
    // One cycle with nothing nested makes one call an attempt: 1 + 5 * 6 = 31. This matches the
    // count for a setting of 1 and not the single call of a setting of 0.
    EXPECT_EQ(31u, busy.calls.size());
    ASSERT_TRUE(config().set(ConnectorConfig::UNMOUNT_RETRY_DURATION, "1"));
}

// The metadata form of mountDev tries the given folders one after another through the device form,
// which is replaced here, and then clears away the folders it did not use.
TEST_F(VolumesTest, MountFromMetadataTriesTheCandidates) {
    class Once : public TestDm {
    public:
        using TestDm::TestDm;
        using TestDm::mountDev;
        // Overrides only the form that takes a device. The using declaration above keeps the
        // metadata form callable on this class, which the override would otherwise hide. Each call
        // is expected to hold the current candidate in front.
        int mountDev(const std::string& dev, std::vector<std::string>& mps, const std::string&, const std::string&,
                     const FileSystemProp&, bool) override {
            tried.push_back(dev + " " + mps.front());
            return mps.front() == works ? 0 : 5184;
        }
        std::string works;
        std::vector<std::string> tried;
    } m(dir);
    const std::string meta = "<logicalVolume volName=\"c1t0d0s0\" fsType=\"ufs\"/>";
    for (const char* name : {"m1", "m2", "m3"}) std::filesystem::create_directories(dir.file(name));
    std::vector<std::string> mps{dir.file("m1"), dir.file("m2"), dir.file("m3")};
    std::vector<std::string> dirs{dir.path()};
    m.works = dir.file("m2");
    std::string doc = meta;
    ASSERT_EQ(0, m.mountDev(doc, mps, dirs, "", "j", false));
    // The caller's list is cut down to the folder that was really used. m3 was never tried,
    // because the search ends at the first success.
    EXPECT_EQ(std::vector<std::string>{dir.file("m2")}, mps);
    EXPECT_EQ((std::vector<std::string>{"/dev/c1t0d0s0 " + dir.file("m1"), "/dev/c1t0d0s0 " + dir.file("m2")}),
              m.tried);
    // The document gains the chosen mount point and the noted directories, so that a later unmount
    // can find both. It is written out anew, hence the declaration and the sorted attributes.
    EXPECT_EQ(std::string(kHeader) + "<logicalVolume fsType=\"ufs\" mountDirectories=\"" + dir.path() +
                  "\" mountPoint=\"" + dir.file("m2") + "\" volName=\"c1t0d0s0\"/>",
              doc);
    EXPECT_FALSE(std::filesystem::exists(dir.file("m1")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("m2")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("m3")));
    // Both the candidate that failed and the one never reached are removed, in list order, with
    // the path in quotes. These commands run for real, so the folder checks above confirm the
    // effect.
    EXPECT_EQ((std::vector<std::string>{"rmdir '" + dir.file("m1") + "' 2>&1", "rmdir '" + dir.file("m3") + "' 2>&1"}),
              stub.commands);

    // A candidate that was there before the agent prepared it is the user's: it stays.
    std::filesystem::create_directories(dir.file("users"));
    std::vector<std::string> found;
    // Calling createDir on a folder that exists is what records it as found. m1 and m3 above were
    // never passed to it and were removed; "users" has this record and stays, while "fresh" was
    // made by the call and goes.
    ASSERT_EQ(0, m.createDir(dir.file("users"), found));
    ASSERT_EQ(0, m.createDir(dir.file("fresh"), found));
    ASSERT_TRUE(std::filesystem::is_directory(dir.file("fresh")));
    std::vector<std::string> two{dir.file("users"), dir.file("fresh")};
    m.works.clear();
    doc = meta;
    EXPECT_EQ(5184, m.mountDev(doc, two, dirs, "", "j", false));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("users")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("fresh")));

    // Nothing mounts: the last attempt's code, the document as it was.
    std::vector<std::string> none{dir.file("n1")};
    doc = "<logicalVolume volName=\"pool/fs\" fsType=\"ZFS\"/>";
    m.tried.clear();
    EXPECT_EQ(5184, m.mountDev(doc, none, dirs, "", "j", false));
    // A ZFS volume name is used as it stands, while "c1t0d0s0" got "/dev/" put before it.
    EXPECT_EQ(std::vector<std::string>{"pool/fs " + dir.file("n1")}, m.tried);
    EXPECT_EQ("<logicalVolume volName=\"pool/fs\" fsType=\"ZFS\"/>", doc);
    std::vector<std::string> empty;
    // With no candidate there is no attempt whose code could be returned, so an empty list has its
    // own code, 5380.
    EXPECT_EQ(5380, m.mountDev(doc, empty, dirs, "", "j", false));
    // The document parameter is changed in place and needs an lvalue, which the dereferenced
    // temporary supplies. Without a volume name there is no device to mount.
    EXPECT_EQ(5189, m.mountDev(*std::make_unique<std::string>("<logicalVolume/>"), none, dirs, "", "j", false));
}

// The agent writes a space of a mount point with a backslash before it; the host's folder
// has the space. Every step that looks at, mounts on or removes the folder takes that one.
TEST_F(VolumesTest, SpacesWrittenWithABackslash) {
    class Once : public TestDm {
    public:
        using TestDm::TestDm;
        using TestDm::mountDev;
        int mountDev(const std::string& dev, std::vector<std::string>& mps, const std::string&, const std::string&,
                     const FileSystemProp&, bool) override {
            // Succeeds for every folder and records the text it was given, which shows whether the
            // path reached the mount with or without the backslash.
            tried.push_back(dev + " " + mps.front());
            return 0;
        }
        std::vector<std::string> tried;
    } m(dir);
    const std::string folder = dir.file("my data");
    // The doubled backslash is C++ notation; the string holds a single one before the blank.
    const std::string text = dir.file("my\\ data");

    // A full folder of that name is refused as any full folder is.
    std::filesystem::create_directories(folder + "/kept");
    std::string out;
    // The content lies in "my data". If the path with its backslash were looked up literally, no
    // such folder would be found and the full one would be handed out.
    EXPECT_EQ(5901, m.getNextVolumeMountPoint(text, "j1", out, "/src", false));
    EXPECT_EQ("", out);
    std::filesystem::remove_all(folder);
    ASSERT_EQ(0, m.getNextVolumeMountPoint(text, "j1", out, "/src", false));
    EXPECT_EQ(text, out) << "the job keeps the text it was given";

    std::vector<std::string> dirs;
    ASSERT_EQ(0, m.createDir(text, dirs));
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    std::vector<std::string> mps{text};
    std::string doc = "<logicalVolume volName=\"c1t0d0s0\" fsType=\"ufs\"/>";
    ASSERT_EQ(0, m.mountDev(doc, mps, dirs, "", "j1", false));
    // The mount, the candidate list and the rewritten document all hold the host's real name from
    // here on; the job's registry keeps the written form.
    EXPECT_EQ(std::vector<std::string>{"/dev/c1t0d0s0 " + folder}, m.tried);
    EXPECT_EQ(std::vector<std::string>{folder}, mps);
    EXPECT_NE(std::string::npos, doc.find("mountPoint=\"" + folder + "\"")) << doc;

    // Released by the written form: the real folder has to go from the disk and the written one
    // from the registry.
    ASSERT_EQ(0, m.releaseMountPoint(text, true, "j1", dir.path()));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(m.isBackupStagingMountpoint(text)) << "the job's hold on it goes";

    // A folder the host reports back, as a volume map names it, is the agent's text again.
    const std::string meta = "<logicalVolume volName=\"v\" mountPoint=\"/src dir\"/>";
    std::vector<std::string> back;
    bool drive = false;
    ASSERT_EQ(0, m.fetchMountOptions(meta, {"<m backedupmountpoint=\"/src dir\" mountedmountpoint=\"" + folder + "\"/>"},
                                     "", back, false, drive));
    // Both directions of this call, the mounted folder from the map and below it the recorded one,
    // put the backslash back, so later steps get the same form the agent writes itself.
    EXPECT_EQ(std::vector<std::string>{text}, back);
    back.clear();
    ASSERT_EQ(0, m.fetchMountOptions(meta, {}, "", back, true, drive));
    EXPECT_EQ(std::vector<std::string>{"/src\\ dir"}, back);
}

TEST_F(VolumesTest, FileSystemPropertiesAndSizes) {
    // Switches between the host's real stat answers and those planted with dm.node. The paths in
    // the table and the files further down need the real ones, the block device in between needs a
    // planted one.
    dm.realStat = true;
    struct Case {
        const char* path;
        const char* volDesc;
        int rc;
        const char* display;
        const char* mntPoint;
    };
    // Only a path that starts with /dev/keldora/asm is taken for an ASM node and gets "rawfs",
    // without needing to exist. The same text below /export is an ordinary path. The mount point
    // stays as it was even on success, and after a failure the display name does too.
    const Case cases[] = {
        {"/dev/keldora/asm/scsi-X", "", 0, "rawfs", "keep"},
        {"/export/dev/keldora/asm/data", "", 5426, "keep", "keep"},
        {"/no/such/path", "", 5426, "keep", "keep"},
        {"relative", "", 5426, "keep", "keep"},
    };
    for (const Case& c : cases) {
        FileSystemProp p;
        p.setDisplayName("keep");
        std::string mp = "keep";
        EXPECT_EQ(c.rc, dm.getFSProp(c.path, p, mp, c.volDesc, false)) << c.path;
        EXPECT_EQ(c.display, p.getDisplayName()) << c.path;
        EXPECT_EQ(c.mntPoint, mp) << c.path;
    }

    // Block devices by their description.
    dm.realStat = false;
    dm.node("/dev/dsk/c1t0d0s0", 9, S_IFBLK);
    struct Block {
        const char* desc;
        const char* display;
        const char* mntPoint;
    };
    // The description decides for a block device. It becomes the display name where it is known, a
    // generic LVM volume also reports its own device path as its mount point, and an empty
    // description gives "logdev".
    for (const Block& b : {Block{"KVM based Virtual Machine", "KVM based Virtual Machine", "keep"},
                           Block{"Generic LVM Volume", "Generic LVM Volume", "/dev/dsk/c1t0d0s0"},
                           Block{"", "logdev", "keep"}}) {
        FileSystemProp p;
        std::string mp = "keep";
        EXPECT_EQ(0, dm.getFSProp("/dev/dsk/c1t0d0s0", p, mp, b.desc, true)) << b.desc;
        EXPECT_EQ(b.display, p.getDisplayName());
        EXPECT_EQ(b.mntPoint, mp);
    }

    // A file of a mounted file system, as a staging volume.
    dm.realStat = true;
    dm.setMounts({{"tmpfs", dir.path(), "ufs", "rw,largefiles"}});
    std::ofstream(dir.file("f")) << "x";
    FileSystemProp p;
    std::string mp;
    ASSERT_EQ(0, dm.getFSProp(dir.file("f"), p, mp, "", false));
    EXPECT_EQ("ufs", p.getDisplayName());
    EXPECT_EQ("rw,largefiles", p.getMountOptions());
    EXPECT_EQ(dir.path(), mp);
    EXPECT_GT(p.getBlkSize(), 0);
    // With the last argument true, the options are cut from "rw,largefiles" to "rw".
    ASSERT_EQ(0, dm.getFSProp(dir.file("f"), p, mp, "", true));
    EXPECT_EQ("rw", p.getMountOptions());
    std::string vol;
    EXPECT_EQ(0, dm.getVolumeForFile(dir.file("f"), vol));
    // The answer for a file is the mount point it lies under, not the device "tmpfs".
    EXPECT_EQ(dir.path(), vol);

    // Sizes: a file of a share measures its file system; the free space is never computed.
    dm.setMounts({{"srv:/x", dir.path(), "nfs"}});
    uint64_t capacity = 0, free = 7;
    // The same file is measured in two ways, chosen by the type in the mount table. For nfs its
    // file system is asked; for ufs, further down, the device is. The 7 in free has to become 0.
    ASSERT_EQ(0, dm.computeSize(dir.file("f"), &capacity, &free, false));
    EXPECT_GT(capacity, 0u);
    EXPECT_EQ(0u, free);
    uint64_t forced = 0;
    // A null pointer for the free space is accepted. Forcing the measurement gives the same
    // capacity for a share, since its file system is asked either way.
    ASSERT_EQ(0, dm.computeSize(dir.file("f"), &forced, nullptr, true));
    EXPECT_EQ(capacity, forced);
    EXPECT_EQ(0, dm.computeFsSize(dir.file("f"), &forced, nullptr, false));
    // A file of a local mount measures the mounted device.
    dm.setMounts({{"tmpfs", dir.path(), "ufs"}});
    EXPECT_EQ(5391, dm.computeSize(dir.file("f"), &capacity, nullptr, false));
    // The device "tmpfs" is turned into a raw path by putting "/dev/rdsk/" before it and "s0"
    // after it. The last label opened shows that the device was tried before 5391 came back.
    EXPECT_EQ(std::string("/dev/rdsk/tmpfss0"), dm.labelOpens.back());
    EXPECT_EQ(5422, dm.computeSize(dir.file("none"), &capacity, nullptr, false));
    EXPECT_EQ(0, dm.computeSize("/dev/keldora/asm/scsi-none", &capacity, nullptr, false));
    // Only the agent's own ASM nodes have a failed size passed over; a path of the user's
    // that merely holds both words is reported failed, not measured as 0.
    struct SizeCase {
        std::string path;
        int rc;
    };
    // The first row shows that "/dev/keldora/asm_tmp/" also counts as one of the agent's own. The
    // others hold both words in another place, in another order or in a relative path, and get the
    // ordinary failure.
    for (const SizeCase& c : {SizeCase{"/dev/keldora/asm_tmp/scsi-none", 0},
                              SizeCase{dir.file("keldora/plasma"), 5422},
                              SizeCase{dir.file("asm/keldora.dbf"), 5422},
                              SizeCase{"/export/dev/keldora/asm/x", 5422},
                              SizeCase{"keldora-asm", 5422}}) {
        uint64_t measured = 7;
        EXPECT_EQ(c.rc, dm.computeSize(c.path, &measured, nullptr, false)) << c.path;
        // Whether the failure is passed over or reported, the output is not written. A return of 0
        // for an ASM node therefore does not mean that a size was delivered, and the caller's
        // variable should have a value beforehand.
        EXPECT_EQ(7u, measured) << c.path;
    }
    // For the same absent file computeSize above gives 5422, while this call has its own code,
    // 5426.
    EXPECT_EQ(5426, dm.computeVfsSize(dir.file("none"), &capacity));
}

}  // namespace
