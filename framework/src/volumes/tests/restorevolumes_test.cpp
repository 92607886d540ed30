/*
 * Checks restores at three levels: a restore staging volume, the staging and live groups, and the
 * volume set that holds one group of each. A test usually initialises from XML text, lets LUN maps
 * or a NAS share decide which volumes are affected, runs a step and compares the calls kept by
 * RecordingVdsManager. That order matters, because several steps pass over volumes that are not
 * affected and a set returns -1 when neither group is. Codes queued with `answer` are used one per
 * call, so the position of a code picks the volume that fails.
 */
#include "framework/src/volumes/RestoreVolumeSet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "agentutils/ConnectorConfig.h"
#include "framework/src/NameValueCollection.h"
#include "framework/src/volumes/tests/VolumeTestKit.h"
#include "qrn/common/utils/KeldoraSingleton.h"

using namespace voltest;
using Calls = std::vector<std::string>;

namespace {

// Nothing is escaped: `attrs` has to bring its own leading blank, and values must not contain
// quotes or angle brackets.
std::string stagingElement(const std::string& uuid, const std::string& body, const std::string& attrs = "")
{
    return "<stagingVolume uuid=\"" + uuid + "\"" + attrs + ">" + body + "</stagingVolume>";
}

// Follows the conventions of stagingElement, including the leading blank in `attrs`.
std::string liveElement(const std::string& uuid, const std::string& body, const std::string& attrs = "")
{
    return "<liveVolume uuid=\"" + uuid + "\"" + attrs + ">" + body + "</liveVolume>";
}

// `extra` is pasted in right after the type, so it too has to start with a blank.
std::string entity(const std::string& name, const std::string& type, const std::string& extra = "")
{
    return "<entity entityName=\"" + name + "\" entityType=\"" + type + "\"" + extra + "/>";
}

// An empty list still yields the wrapper element, which is how tests describe a volume without
// entities.
std::string entities(const std::string& list)
{
    return "<protectableEntities>" + list + "</protectableEntities>";
}

// gtest builds a new fixture for each test, so queued answers and recorded calls do not carry over
// from one test to the next.
class RestoreTest : public ::testing::Test {
protected:
    // The volume is not mounted yet, whatever the name suggests: it has a uuid and metadata but no
    // mount point, so a group has to fetch a free one before mounting it.
    std::shared_ptr<StagingVolume> mounted(const std::string& name, bool affected = true)
    {
        auto v = std::make_shared<StagingVolume>();
        v->setVolUuid(name);
        v->setCurrentVolMetadata(logicalVolume(name, "", "ufs"));
        v->setAffectedForRestore(affected);
        return v;
    }
    // Makes one map per component; "d1" becomes a map of d1, 0 and L-d1. An empty list gives no
    // maps, which is how tests say that nothing is mapped.
    std::vector<DiskMapDetails> maps(const std::vector<std::string>& comps)
    {
        std::vector<DiskMapDetails> out;
        for (const auto& c : comps)
            out.push_back(DiskMapDetails(c, "0", "L-" + c));
        return out;
    }
    RecordingVdsManager vds;
    std::map<std::string, std::string> localMaps;
    const NameValueCollection noProvisioning;
};

// ------------------------------------------------------------------ staging volume group

TEST_F(RestoreTest, FailedMountRollsBackTheGroup)
{
    TestJobSession job("Job_5");
    StagingVolumeGroup g;
    // The third volume shows that mounting stops at the failure: no expected call names v3.
    for (const char* n : {"v1", "v2", "v3"})
        g.addVolume(mounted(n));
    // v1 mounts and v2 fails. The rollback covers the failed volume as well: v1 unmounts with 0,
    // so its mount point is released and cleared, while v2's unmount fails with 5386 and it keeps
    // its mount point unreleased.
    vds.answer("mountDev", {0, 5184});
    vds.answer("unmountMntpt", {0, 5386});
    EXPECT_EQ(5056, g.mountVolumes());
    EXPECT_EQ((Calls{"getNextFreeMountPoint Job_5", "prepareForMount /kdr/mnt/Job_5_mountpoint_1",
                     "mountMeta v1 /kdr/mnt/Job_5_mountpoint_1 log= job=Job_5", "getNextFreeMountPoint Job_5",
                     "prepareForMount /kdr/mnt/Job_5_mountpoint_2",
                     "mountMeta v2 /kdr/mnt/Job_5_mountpoint_2 log= job=Job_5",
                     "unmountMntpt /kdr/mnt/Job_5_mountpoint_1 10", "releaseMountPoint /kdr/mnt/Job_5_mountpoint_1",
                     "unmountMntpt /kdr/mnt/Job_5_mountpoint_2 10"}),
              vds.calls);
    auto vols = g.getStagingVolumes();
    EXPECT_EQ("", vols[0]->getPrimaryMountPoint());
    EXPECT_EQ("/kdr/mnt/Job_5_mountpoint_2", vols[1]->getPrimaryMountPoint()) << "its unmount failed";

    StagingVolumeGroup noDir;
    noDir.addVolume(mounted("v1"));
    // The code 5427 is not passed on; a volume that gets no mount point makes the group return
    // 5054.
    vds.answer("getNextFreeMountPoint", {5427});
    EXPECT_EQ(5054, noDir.mountVolumes());
}

TEST_F(RestoreTest, UnmountVisitsEveryVolumeAndReleasesTheirMountPoints)
{
    StagingVolumeGroup g;
    std::vector<std::shared_ptr<StagingVolume>> vols;
    for (const char* n : {"v1", "v2", "v3", "v4"}) {
        auto v = mounted(n);
        v->setPrimaryMountPoint(std::string("/kdr/mnt/") + n);
        vols.push_back(v);
        g.addVolume(v);
    }
    // Gives v4 two mount points, both of which have to be released.
    vols[3]->addMountPoints("/kdr/mnt/v4b");
    // With its list emptied, v1 has to fall back on its primary mount point for the release,
    // joined by the directory set on the next line.
    vols[0]->clearMountPoints();
    vols[0]->setMountPointDirs({"/kdr/mnt"});
    // The codes go to v1, v2 and v3; v4 runs on the default result. So v1 and v4 unmount and
    // release, while v2 and v3 fail, and the group still goes on to v4 after the failures.
    vds.answer("unmountMntpt", {0, 7, 8});
    EXPECT_EQ(5058, g.unmountVolumes(true, true)) << "the last failure";
    EXPECT_EQ((Calls{"releaseMountPoint /kdr/mnt/v1 force dir=/kdr/mnt", "releaseMountPoint /kdr/mnt/v4 force",
                     "releaseMountPoint /kdr/mnt/v4b force"}),
              vds.callsOf("releaseMountPoint"));
    EXPECT_EQ("/kdr/mnt/v2", vols[1]->getPrimaryMountPoint());
    EXPECT_TRUE(vols[3]->getMountPoints().empty());
    EXPECT_EQ("", vols[3]->getPrimaryMountPoint());
}

TEST_F(RestoreTest, UnaffectedVolumesAreSkippedOnlyByTheRestoreSteps)
{
    StagingVolumeGroup g;
    g.addVolume(mounted("v1", false));
    g.addVolume(mounted("v2", false));
    StagingVolumeGroup::MountPointList pairs;
    EXPECT_EQ(0, g.mountVolumes());
    EXPECT_EQ(0, g.unmountVolumes(false, false));
    EXPECT_EQ(0, g.getMountPoints(pairs));
    // This form of the scan, which takes a map of files, is a restore step and skips volumes that
    // are not affected.
    EXPECT_EQ(0, g.scanVolumes(std::map<std::string, FILE*>(), false, false, false));
    EXPECT_TRUE(vds.calls.empty());
    bool avoid = false;
    // The form that reports through `avoid` scans both volumes, although neither is affected.
    // Removal, LUN removal and export do the same, hence two calls of each.
    EXPECT_EQ(0, g.scanVolumes(true, avoid, false, false));
    EXPECT_EQ(0, g.removeVolumes());
    EXPECT_EQ(0, g.removeLuns(true, true));
    EXPECT_EQ(0, g.exportVolumes());
    for (const char* op : {"scanVolumeAndUpdateMetadata", "removeVolume", "removeLuns", "exportVolume"})
        EXPECT_EQ(2u, vds.callsOf(op).size()) << op;
}

TEST_F(RestoreTest, GroupFailurePolicies)
{
    StagingVolumeGroup g;
    for (const char* n : {"v1", "v2", "v3"})
        g.addVolume(mounted(n));
    // The codes go to v1, v2 and v3 in order, so the 4 from v2 is replaced by the 5 from v3.
    vds.answer("exportVolume", {0, 4, 5});
    EXPECT_EQ(5, g.exportVolumes()) << "every volume, the last failure";
    vds.answer("scanVolumeAndUpdateMetadata", {0, 4, 5});
    EXPECT_EQ(5, g.scanVolumes(std::map<std::string, FILE*>(), false, false, false));
    vds.calls.clear();
    // Given the same codes, this form returns the 4 from v2 after two calls and does not get to
    // v3.
    vds.answer("scanVolumeAndUpdateMetadata", {0, 4, 5});
    bool avoid = false;
    EXPECT_EQ(4, g.scanVolumes(true, avoid, false, false)) << "the status form stops";
    EXPECT_EQ(2u, vds.callsOf("scanVolumeAndUpdateMetadata").size());
}

TEST_F(RestoreTest, HandedOutMountPoints)
{
    StagingVolumeGroup g;
    // v1 has two mount points and is added twice, v2 has none and is given a free one: 2 + 1 + 2 =
    // 5 pairs. Pair 2 is therefore v2's, and a free mount point is asked for once.
    auto two = mounted("v1");
    two->addMountPoints("/m1");
    two->addMountPoints("/m2");
    g.addVolume(two);
    g.addVolume(mounted("v2"));
    g.addVolume(two);  // the same uuid twice: lookups find the first
    StagingVolumeGroup::MountPointList pairs;
    ASSERT_EQ(0, g.getMountPoints(pairs));
    ASSERT_EQ(5u, pairs.size());
    EXPECT_EQ("/m1", pairs[0].first);
    EXPECT_EQ("/kdr/mnt/mountpoint_1", pairs[2].first);
    EXPECT_EQ(1u, vds.callsOf("getNextFreeMountPoint").size());
    EXPECT_EQ(two, g.getVolume("v1"));
    // The lookup by uuid respects case.
    EXPECT_EQ(nullptr, g.getVolume("V1"));

    StagingVolumeGroup cluster;
    auto c = mounted("c1");
    // The request for a cluster mount point carries the mount point from the saved metadata.
    // Without a job the name in front of it is empty, which leaves two blanks in the recorded
    // call.
    c->setSavedVolMetadata(logicalVolume("c1", "/u01", "ufs"));
    cluster.addVolume(c);
    pairs.clear();
    ASSERT_EQ(0, cluster.getClusterMountPoints(pairs));
    EXPECT_EQ("getNextFreeClusterMountPoint  /u01", vds.calls.back());
    ASSERT_EQ(1u, pairs.size());
    // The pair is listed although its mount point is empty, so a caller cannot take a usable path
    // for granted.
    EXPECT_EQ("", pairs[0].first);
}

// ------------------------------------------------------------------ restore staging volume

TEST_F(RestoreTest, RestoreStagingVolumeReadsItsElement)
{
    RestoreStagingVolume v;
    // Two entities and two metadata elements are given so that the choice made among them shows.
    const std::string el = stagingElement(
        "S1",
        entities(entity("fs", "FileSystem", " fsType=\"Generic LVM Volume\"") + entity("o", "Oracle", " fsType=\"x\"")) +
            "<recoverableEntities>" + entity("r", "FileSystem") + "</recoverableEntities>" +
            logicalVolume("/dev/first", "", "ufs") + logicalVolume("/dev/second", "", "ufs"),
        " spec=\"/d:ufs:rw\" mntspec=\"\"");
    ASSERT_EQ(0, v.initialize(el));
    EXPECT_EQ("S1", v.getSavedVolUuid());
    // The uuid of the element is stored as the saved one; the current uuid stays empty until
    // another step, such as a NAS share, fills it.
    EXPECT_EQ("", v.getVolUuid());
    EXPECT_EQ("/d:ufs:rw", v.getSpec());
    // The first of the two metadata elements is used, whereas a live volume uses the last. It
    // fills the saved and the current metadata alike.
    EXPECT_EQ("/dev/first", attr(v.getSavedVolMetadata(), "volName"));
    EXPECT_EQ(v.getSavedVolMetadata(), v.getCurrentVolMetadata());
    auto pes = v.getAffectedProtectableEntityXml();
    ASSERT_EQ(2u, pes.size());
    // The FileSystem entity loses its generic LVM type, while the Oracle entity keeps its "x".
    EXPECT_FALSE(hasAttr(pes[0], "fsType"));
    EXPECT_EQ("x", attr(pes[1], "fsType"));
    EXPECT_EQ(1u, v.getRecoverableEntityXml().size());

    RestoreStagingVolume only;
    ASSERT_EQ(0, only.initialize(stagingElement("S2", logicalVolume("/dev/x", "", "ufs"))));
    EXPECT_TRUE(only.getAffectedProtectableEntityXml().empty());

    // Missing metadata is refused after uuid and spec have been read, so a failed call leaves both
    // of them set.
    RestoreStagingVolume bare;
    EXPECT_EQ(-22, bare.initialize("<stagingVolume uuid=\"S3\" spec=\"/s:ufs:rw\"/>"));
    EXPECT_EQ("S3", bare.getSavedVolUuid());
    EXPECT_EQ("/s:ufs:rw", bare.getSpec());
    EXPECT_EQ(-22, bare.initialize("<stagingVolume>" + logicalVolume("d", "", "ufs") + "</stagingVolume>"));
    EXPECT_EQ(-22, bare.initialize("<liveVolume uuid=\"S\"/>"));
}

// An empty attribute is never written, so uuid="" is no uuid: a staging volume or a
// set read under no name would answer every lookup by an empty id.
TEST_F(RestoreTest, AnEmptyUuidIsNoUuid)
{
    const std::string body = logicalVolume("/dev/s", "", "ufs");
    struct Case {
        std::string uuid;
        int expected;
    } cases[] = {{"", -22}, {"S", 0}};
    for (const Case& c : cases) {
        RestoreStagingVolume v;
        EXPECT_EQ(c.expected, v.initialize(stagingElement(c.uuid, body))) << c.uuid;
        RestoreStagingVolumeGroup g;
        EXPECT_EQ(c.expected, g.initialize("<stagingVolumeGroup>" + stagingElement(c.uuid, body) +
                                           "</stagingVolumeGroup>"))
            << c.uuid;
        RestoreVolumeSet set;
        // Here the uuid of the set varies while the staging volume inside is valid, so a -22 can
        // only be about the set itself.
        EXPECT_EQ(c.expected == 0 ? 0 : -22,
                  set.initialize("<volumeSet uuid=\"" + c.uuid + "\"><stagingVolumeGroup>" + stagingElement("S", body) +
                                 "</stagingVolumeGroup><liveVolumeGroup/></volumeSet>"))
            << c.uuid;
    }
}

TEST_F(RestoreTest, NoacMountOption)
{
    // An `ac` goes only when it has a comma on both sides: "rw,ac,hard" becomes "rw,hard,noac",
    // and two in a row both go. At either end it stays, so "ac,rw,ac" just gains ",noac". A
    // trailing comma is reused, not doubled.
    struct Case {
        std::string options;
        // Left out of the metadata when empty. Only the exact text "true" switches the change on;
        // "TRUE" leaves the options as they were.
        std::string nasStaging;
        std::string optstr;
        std::string expected;
    } cases[] = {{"rw,ac,hard", "true", "noac", "rw,hard,noac"},
                 {"ac", "true", "noac", "ac,noac"},
                 {"ac,rw,ac", "true", "noac", "ac,rw,ac,noac"},
                 {"rw,ac,ac,hard", "true", "noac", "rw,hard,noac"},
                 {"rw,hard,", "true", "noac", "rw,hard,noac"},
                 {"rw,ac,hard", "", "noac", "rw,ac,hard"},
                 {"rw,ac,hard", "TRUE", "noac", "rw,ac,hard"},
                 {"rw,ac,hard", "true", "ac", "rw,ac,hard"}};
    for (const Case& c : cases) {
        RestoreStagingVolume v;
        std::string extra = " mountOptions=\"" + c.options + "\"";
        if (!c.nasStaging.empty())
            extra += " nasStaging=\"" + c.nasStaging + "\"";
        v.setCurrentVolMetadata(logicalVolume("srv:/x", "", "nfs", {}, extra));
        // A text that differs from the current metadata, to show that the call copies the current
        // metadata over the saved one even when no option changes.
        v.setSavedVolMetadata("old");
        ASSERT_EQ(0, v.updateMountOptions(c.optstr));
        EXPECT_EQ(c.expected, attr(v.getCurrentVolMetadata(), "mountOptions")) << c.options;
        EXPECT_EQ(v.getCurrentVolMetadata(), v.getSavedVolMetadata());
    }
    // Metadata that cannot be parsed gives 5001 through the direct call and through the restore
    // options as well.
    RestoreStagingVolume broken;
    broken.setCurrentVolMetadata("not xml");
    EXPECT_EQ(5001, broken.updateMountOptions("noac"));
    EXPECT_EQ(5001, broken.updateVolumeWithRestoreOptions("opts", noProvisioning, true));
}

// ------------------------------------------------------------------ restore staging group

TEST_F(RestoreTest, StagingGroupInitialisation)
{
    // Only the exact text "false" turns the rescan off; a missing attribute, "FALSE" and "no"
    // leave it on.
    struct Case {
        std::string attrs;
        bool rescan;
    } cases[] = {{"", true}, {" rescanReqd=\"false\"", false}, {" rescanReqd=\"FALSE\"", true},
                 {" rescanReqd=\"no\"", true}};
    for (const Case& c : cases) {
        RestoreStagingVolumeGroup g;
        ASSERT_EQ(0, g.initialize("<stagingVolumeGroup" + c.attrs + "/>"));
        EXPECT_EQ(c.rescan, g.getRescanReqd()) << c.attrs;
        EXPECT_FALSE(g.isAffectedForRestore());
        EXPECT_TRUE(g.getStagingVolumes().empty());
    }
    // Reading stops at the first bad volume and keeps what came before: A is stored, the second
    // element has no uuid, and C is not added. A caller that gets -22 may thus hold a group that
    // is partly filled.
    RestoreStagingVolumeGroup g;
    const std::string lv = logicalVolume("d", "", "ufs");
    EXPECT_EQ(-22, g.initialize("<stagingVolumeGroup>" + stagingElement("A", lv) + "<stagingVolume>" + lv +
                                "</stagingVolume>" + stagingElement("C", lv) + "</stagingVolumeGroup>"));
    EXPECT_EQ(1u, g.getStagingVolumes().size());
    EXPECT_EQ(-22, g.initialize("<liveVolumeGroup/>"));
}

TEST_F(RestoreTest, StagingGroupLunMapsAndNas)
{
    RestoreStagingVolumeGroup g;
    ASSERT_EQ(0, g.initialize("<stagingVolumeGroup>" +
                              stagingElement("A", logicalVolume("/dev/a", "", "ufs", {"d1", "d2"})) +
                              stagingElement("B", logicalVolume("/dev/b", "", "ufs", {"d3"})) + "</stagingVolumeGroup>"));
    // Fetched once for the whole test: the updates below act on these same volumes, so their flags
    // can be read again after each step.
    auto vols = g.getStagingVolumes();
    // A consists of d1 and d2, so d1 alone is not enough. With both mapped A becomes affected,
    // while B, which needs d3, does not.
    auto partial = maps({"d1"});
    ASSERT_EQ(0, g.updateVolumesWithLunMaps(partial, localMaps, INBAND));
    EXPECT_FALSE(g.isAffectedForRestore()) << "a volume is affected only when all its LUNs are mapped";
    auto lm = maps({"d1", "d2"});
    ASSERT_EQ(0, g.updateVolumesWithLunMaps(lm, localMaps, INBAND));
    EXPECT_TRUE(vols[0]->isAffectedForRestore());
    EXPECT_FALSE(vols[1]->isAffectedForRestore());
    // Only affected volumes contribute a metadata map, so one of the two is expected.
    std::vector<RestoreVolumeMetadataMap> metaMaps;
    g.fetchRestoreVolumeMetadataMaps(metaMaps);
    EXPECT_EQ(1u, metaMaps.size());
    // The codes go to A and B in turn, and the second volume's 5187 is returned unchanged.
    vds.answer("updateVolumeWithLunMaps", {0, 5187});
    EXPECT_EQ(5187, g.updateVolumesWithLunMaps(lm, localMaps, INBAND));

    // The name "B" selects the volume. Its uuid becomes server and path joined by a colon, and new
    // nfs metadata with "B" as mount point replaces both the current and the saved text.
    NasMountReq req = nfsRequest("10.1.1.1", "/exp/img", "B");
    ASSERT_EQ(0, g.updateVolumesFromNasShare(&req));
    EXPECT_TRUE(g.isNasStaging());
    EXPECT_EQ("10.1.1.1:/exp/img", vols[1]->getVolUuid());
    EXPECT_EQ("/dev/a", attr(vols[0]->getCurrentVolMetadata(), "volName")) << "only the matching volume";
    const std::string md = vols[1]->getCurrentVolMetadata();
    EXPECT_EQ("B", attr(md, "mountPoint"));
    EXPECT_EQ("nfs", attr(md, "fsType"));
    EXPECT_EQ(md, vols[1]->getSavedVolMetadata());
    EXPECT_EQ(std::string::npos, md.find("s3cret-share-pw"));
    EXPECT_TRUE(vols[1]->isNasStaging());

    // Cleared by hand so that a flag found set afterwards must come from the updates below.
    vols[0]->setAffectedForRestore(false);
    vols[1]->setAffectedForRestore(false);
    vds.calls.clear();
    EXPECT_EQ(0, g.updateVolumesWithLunMaps(lm, localMaps, INBAND));
    EXPECT_FALSE(g.isAffectedForRestore()) << "a NAS group in band marks nothing";
    // Out of band, a NAS group marks all its volumes without consulting the maps: these name A's
    // components only, yet B is marked too and no call is recorded.
    EXPECT_EQ(0, g.updateVolumesWithLunMaps(lm, localMaps, OUTOFBAND));
    EXPECT_TRUE(vols[0]->isAffectedForRestore() && vols[1]->isAffectedForRestore());
    EXPECT_TRUE(vds.calls.empty());

    // No volume is named "nobody". The call still succeeds and turns the group into NAS staging,
    // but the metadata of A is left alone.
    NasMountReq other = nfsRequest("10.1.1.1", "/exp/x", "nobody");
    RestoreStagingVolumeGroup h;
    h.initialize("<stagingVolumeGroup>" + stagingElement("A", logicalVolume("/dev/a", "", "ufs")) +
                 "</stagingVolumeGroup>");
    EXPECT_EQ(0, h.updateVolumesFromNasShare(&other));
    EXPECT_TRUE(h.isNasStaging());
    EXPECT_EQ("/dev/a", attr(h.getStagingVolumes()[0]->getCurrentVolMetadata(), "volName"));
}

TEST_F(RestoreTest, StagingGroupOptionsVolumeMapsAndUnmount)
{
    RestoreStagingVolumeGroup g;
    g.initialize("<stagingVolumeGroup>" + stagingElement("A", logicalVolume("/dev/a", "", "ufs")) +
                 stagingElement("B", logicalVolume("/dev/b", "", "ufs")) + "</stagingVolumeGroup>");
    auto vols = g.getStagingVolumes();
    // Only B is affected, which separates the step that looks at the flag from the one that does
    // not.
    vols[1]->setAffectedForRestore(true);
    ASSERT_EQ(0, g.updateVolumesWithRestoreOptions("opts", noProvisioning, false, true));
    EXPECT_EQ(1u, vds.callsOf("fetchMountOptions").size()) << "affected volumes only";
    ASSERT_EQ(0, g.updateVolumesWithVolumeMaps({"<m/>"}, false));
    EXPECT_EQ(2u, vds.callsOf("fetchVolmapMountOptions").size()) << "every volume";

    vols[1]->setPrimaryMountPoint("/kdr/mnt/b");
    // Entries are tied to a volume by their mount point. Text that is not XML is passed over, and
    // of the two entries for /kdr/mnt/b the later one counts, so the release names /kdr/mnt/later.
    // The maps have to be set before the unmount that uses them.
    g.setVolmap({"<volmap mountedmountpoint=\"/kdr/mnt/b\" mountedmountdirs=\"/kdr/mnt/old\"/>",
                 "garbage", "<volmap mountedmountpoint=\"/kdr/mnt/b\" mountedmountdirs=\"/kdr/mnt/later\"/>",
                 "<volmap mountedmountdirs=\"/kdr/mnt/none\"/>"});
    // With the list empty, the release has to take the path from the primary mount point.
    vols[1]->clearMountPoints();
    vds.calls.clear();
    ASSERT_EQ(0, g.unmountVolumes(false));
    EXPECT_EQ((Calls{"unmountMntpt /kdr/mnt/b 10", "releaseMountPoint /kdr/mnt/b force dir=/kdr/mnt/later"}),
              vds.calls);
    EXPECT_EQ((std::vector<std::string>{"/kdr/mnt/none"}), vols[0]->getMountPointDirs())
        << "an absent mount point matches a volume without one";

    RestoreStagingVolumeGroup none;
    none.initialize("<stagingVolumeGroup>" + stagingElement("A", logicalVolume("/dev/a", "/x", "ufs")) +
                    "</stagingVolumeGroup>");
    // The volume has a mount point but was never marked as affected, so the group leaves it
    // mounted.
    none.getStagingVolumes()[0]->setPrimaryMountPoint("/x");
    vds.calls.clear();
    EXPECT_EQ(0, none.unmountVolumes(true));
    EXPECT_TRUE(vds.calls.empty());
}

TEST_F(RestoreTest, DiskSignaturesAreResetOncePerGroup)
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kdr-volumes-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    ConnectorConfig& conf = KeldoraSingleton<ConnectorConfig>::ref();
    // The configuration is a shared singleton, not part of the fixture, so the option is set back
    // to "false" before the test ends to keep it from reaching other tests.
    conf.init(tmpl, true);
    ASSERT_TRUE(conf.set(ConnectorConfig::RESET_DISK_SIGNATURE, "true"));
    RestoreStagingVolumeGroup g;
    g.initialize("<stagingVolumeGroup>" + stagingElement("A", logicalVolume("/dev/a", "", "ufs")) +
                 "</stagingVolumeGroup>");
    g.getStagingVolumes()[0]->setVolUuid("/dev/a");
    g.getStagingVolumes()[0]->setAffectedForRestore(true);
    const std::map<std::string, FILE*> none;
    EXPECT_EQ(0, g.scanVolumes(none, true, false, false));
    EXPECT_FALSE(vds.called("setUniqueDiskSignature")) << "never for a mounted scan";
    // The scan comes before the signature reset. When it fails its code is returned, no disk is
    // looked up, and the reset is still due at the next scan.
    vds.answer("scanVolumeAndUpdateMetadata", {5179});
    EXPECT_EQ(5179, g.scanVolumes(none, false, false, false));
    EXPECT_FALSE(vds.called("findDisksOfVolume"));
    // The reset is attempted and fails with 9. The attempt counts all the same: the scan after it
    // returns 0 and records no second reset.
    vds.answer("setUniqueDiskSignature", {9});
    EXPECT_EQ(9, g.scanVolumes(none, false, false, false));
    EXPECT_EQ(0, g.scanVolumes(none, false, false, false));
    EXPECT_EQ((Calls{"setUniqueDiskSignature disk-of:/dev/a"}), vds.callsOf("setUniqueDiskSignature"));
    ASSERT_TRUE(conf.set(ConnectorConfig::RESET_DISK_SIGNATURE, "false"));
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
}

// ------------------------------------------------------------------ restore live group

class LiveGroupTest : public RestoreTest {
protected:
    // Live volumes of one metadata element each; `extra` adds attributes to their metadata.
    void init(const std::vector<std::pair<std::string, std::string>>& mountPointsAndExtra)
    {
        std::string doc = "<liveVolumeGroup rescanReqd=\"false\">";
        int i = 0;
        for (const auto& m : mountPointsAndExtra) {
            // Numbers start at 1: the first pair becomes uuid v1 on device /dev/v1 with component
            // cv1. Tests map components and check calls by these names.
            const std::string id = "v" + std::to_string(++i);
            doc += liveElement(id, logicalVolume("/dev/" + id, m.first, "ufs", {"c" + id}, m.second));
        }
        ASSERT_EQ(0, g.initialize(doc + "</liveVolumeGroup>"));
        // Puts each volume at the mount point from its metadata, as if it were mounted in
        // production. Without this the unmount tests would have no mount point to work on.
        for (const auto& v : g.getLiveVolumes())
            v->setPrimaryMountPoint(volxmlMountPoint(v));
    }
    // A missing attribute is reported as the text "<absent>", which must not end up as a mount
    // point and is therefore turned into empty text.
    static std::string volxmlMountPoint(const std::shared_ptr<LiveVolume>& v)
    {
        return attr(v->getCurrentVolMetadata(), "mountPoint") == "<absent>" ? ""
                                                                           : attr(v->getCurrentVolMetadata(), "mountPoint");
    }
    // With the force flag set, an update ignores the maps, so an empty list marks all volumes as
    // affected. Call this before steps that pass over volumes that are not affected.
    void affectAll()
    {
        g.setForceAffectedForRestore(true);
        auto lm = maps({});
        g.updateVolumesWithLunMaps(lm, localMaps, UNKNOWN);
    }
    // Returns the calls of one operation in the order recorded, so a comparison also checks which
    // volume came first.
    std::vector<std::string> order(const std::string& op)
    {
        std::vector<std::string> out;
        for (const auto& c : vds.callsOf(op))
            out.push_back(c);
        return out;
    }
    // Empty until init has run; tests that need differently shaped input build a group of their
    // own.
    RestoreLiveVolumeGroup g;
};

TEST_F(LiveGroupTest, Initialisation)
{
    // As with the staging group, only the exact text "false" turns the rescan off; "False" leaves
    // it on.
    struct Case {
        std::string attrs;
        bool rescan;
    } cases[] = {{"", true}, {" rescanReqd=\"false\"", false}, {" rescanReqd=\"False\"", true}};
    for (const Case& c : cases) {
        RestoreLiveVolumeGroup r;
        ASSERT_EQ(0, r.initialize("<liveVolumeGroup" + c.attrs + "/>"));
        EXPECT_EQ(c.rescan, r.getRescanReqd()) << c.attrs;
    }
    RestoreLiveVolumeGroup r;
    const std::string lv = logicalVolume("/dev/a", "/a", "ufs");
    // The first element has a uuid but no metadata and is passed over without ending the read. A
    // is stored with both of its specs, the third element has no uuid and stops the read, and C is
    // not reached. One volume remains.
    EXPECT_EQ(-22, r.initialize("<liveVolumeGroup><liveVolume uuid=\"empty\"/>" +
                                liveElement("A", lv, " spec=\"/a:ufs:rw\" mntspec=\"/a:ufs:ro\"") +
                                "<liveVolume>" + lv + "</liveVolume>" + liveElement("C", lv) + "</liveVolumeGroup>"));
    ASSERT_EQ(1u, r.getLiveVolumes().size());
    EXPECT_EQ("A", r.getLiveVolumes()[0]->getSavedLiveVolUuid());
    EXPECT_EQ("/a:ufs:rw", r.getLiveVolumes()[0]->getSpec());
    EXPECT_EQ("/a:ufs:ro", r.getLiveVolumes()[0]->getMntSpec());
    EXPECT_EQ(-22, r.initialize("junk"));
}

// A live volume is known by its saved uuid: an element without one, or with an empty
// one, is refused rather than restored under no name.
TEST_F(LiveGroupTest, ALiveVolumeElementWithoutItsUuidIsRefused)
{
    const std::string lv = logicalVolume("/dev/a", "/a", "ufs");
    struct Case {
        std::string element;
        int expected;
    } cases[] = {{"<liveVolume>" + lv + "</liveVolume>", -22},
                 {"<liveVolume uuid=\"\">" + lv + "</liveVolume>", -22},
                 {liveElement("A", lv), 0}};
    for (const Case& c : cases) {
        LiveVolume v;
        EXPECT_EQ(c.expected, v.initialize(c.element, false)) << c.element;
        // The same element is read again inside a group, where a refused one must not leave a
        // half-filled volume behind.
        RestoreLiveVolumeGroup r;
        EXPECT_EQ(c.expected, r.initialize("<liveVolumeGroup>" + c.element + "</liveVolumeGroup>")) << c.element;
        EXPECT_EQ(c.expected == 0 ? 1u : 0u, r.getLiveVolumes().size()) << c.element;
    }
}

TEST_F(LiveGroupTest, WhichVolumesTheJobAffects)
{
    init({{"/a", ""}, {"/b", ""}});
    // Component cv1 belongs to the first volume alone, so one map is enough to tell the two apart.
    auto lm = maps({"cv1"});
    ASSERT_EQ(0, g.updateVolumesWithLunMaps(lm, localMaps, INBAND));
    EXPECT_TRUE(g.getLiveVolumes()[0]->isAffectedForRestore());
    EXPECT_FALSE(g.getLiveVolumes()[1]->isAffectedForRestore());
    auto none = maps({});
    ASSERT_EQ(0, g.updateVolumesWithLunMaps(none, localMaps, INBAND));
    EXPECT_FALSE(g.isAffectedForRestore()) << "each update decides anew";

    vds.calls.clear();
    g.setForceAffectedForRestore(true);
    ASSERT_EQ(0, g.updateVolumesWithLunMaps(none, localMaps, OUTOFBAND));
    EXPECT_TRUE(g.getLiveVolumes()[1]->isAffectedForRestore());
    EXPECT_TRUE(vds.calls.empty()) << "forced: the maps are not looked at";

    // Live volumes that came from a NAS share behave the opposite way to a NAS staging group: they
    // become affected in band and stay unaffected out of band, and in both cases the given maps do
    // not matter.
    RestoreLiveVolumeGroup nas;
    nas.initialize("<liveVolumeGroup>" + liveElement("A", logicalVolume("/dev/a", "/a", "ufs")) +
                   liveElement("B", logicalVolume("/dev/b", "/b", "ufs")) + "</liveVolumeGroup>");
    NasMountReq req = nfsRequest("srv", "/img");
    ASSERT_EQ(0, nas.updateVolumesFromNasShare(&req));
    ASSERT_EQ(0, nas.updateVolumesWithLunMaps(lm, localMaps, OUTOFBAND));
    EXPECT_FALSE(nas.isAffectedForRestore());
    ASSERT_EQ(0, nas.updateVolumesWithLunMaps(none, localMaps, INBAND));
    for (const auto& v : nas.getLiveVolumes()) {
        EXPECT_TRUE(v->isAffectedForRestore());
        // All live volumes take the uuid of the one share. They still differ by mount point, since
        // /a and /b are carried over into the new metadata.
        EXPECT_EQ("srv:/img", v->getVolUuid());
        EXPECT_EQ(std::string::npos, v->getCurrentVolMetadata().find("password"));
    }
    EXPECT_EQ("/a", attr(nas.getLiveVolumes()[0]->getCurrentVolMetadata(), "mountPoint"));
    EXPECT_EQ("/b", attr(nas.getLiveVolumes()[1]->getSavedVolMetadata(), "mountPoint"));
}

TEST_F(LiveGroupTest, WhichVolumesEachStepHandles)
{
    // One ordinary volume, one log volume, one to be given an unknown type and one ASM volume, so
    // the number of calls shows which kinds a step leaves out.
    init({{"/a", ""},
          {"/log", " isLogVolume=\"true\""},
          {"/unk", ""},
          {"/asm", " lvmType=\"asm\""}});
    auto vols = g.getLiveVolumes();
    // init writes ufs for each volume, so the unknown type has to be put in afterwards.
    vols[2]->setCurrentVolMetadata(logicalVolume("/dev/v3", "/unk", "__unknown__", {"cv3"}));
    affectAll();
    const std::map<std::string, FILE*> none;
    vds.calls.clear();
    // An unmounted scan takes all four volumes, whatever their kind.
    g.scanVolumes(none, false, false);
    EXPECT_EQ(4u, vds.callsOf("scanVolumeAndUpdateMetadata").size());
    vds.calls.clear();
    // A mounted scan leaves out the log volume v2 and the unknown type v3 but keeps the ASM volume
    // v4, which the unmount further down skips.
    g.scanVolumes(none, true, true);
    EXPECT_EQ((Calls{"scanVolumeAndUpdateMetadata /dev/v1 mounted never",
                     "scanVolumeAndUpdateMetadata /dev/v4 mounted never"}),
              vds.callsOf("scanVolumeAndUpdateMetadata"));
    EXPECT_EQ(0, g.exportVolumes(true));
    EXPECT_EQ(3u, vds.callsOf("exportVolume").size()) << "all but the log volume";
    EXPECT_EQ(0, g.importVolumes(false));
    EXPECT_EQ(3u, vds.callsOf("importVolume").size());
    vds.calls.clear();
    EXPECT_EQ(0, g.unmountVolumes(true, false));
    EXPECT_EQ(1u, vds.callsOf("unmountMntpt").size()) << "no log, unknown-type or ASM volume";
    vds.calls.clear();
    g.updateVolumesWithVolumeMaps({}, true);
    EXPECT_EQ(2u, vds.callsOf("fetchVolmapMountOptions").size());
}

TEST_F(LiveGroupTest, OptionsReachOnlyAffectedVolumesButVolumeMapsReachAll)
{
    init({{"/a", ""}, {"/b", ""}});
    // Maps only the second volume, so that one call means "affected only" and two calls mean "all
    // volumes".
    auto lm = maps({"cv2"});
    g.updateVolumesWithLunMaps(lm, localMaps, INBAND);
    vds.calls.clear();
    ASSERT_EQ(0, g.updateVolumesWithRestoreOptions("opts", noProvisioning, false));
    EXPECT_EQ(1u, vds.callsOf("fetchMountOptions").size());
    ASSERT_EQ(0, g.updateVolumesWithVolumeMaps({"<m/>"}, false));
    EXPECT_EQ(2u, vds.callsOf("fetchVolmapMountOptions").size());
    // The code 3 is not passed on but reported as 6248. It is used up by that call, so repeating
    // the step succeeds.
    vds.answer("removeVolumeLv", {3});
    EXPECT_EQ(6248, g.prepareLiveVolumesForRestore());
    EXPECT_EQ(0, g.prepareLiveVolumesForRestore());
}

TEST_F(LiveGroupTest, NestedMountPointsAreMountedOutsideInAndUnmountedInsideOut)
{
    // The nested path is listed before its parent on purpose, so the order of the document would
    // mount them the wrong way round.
    init({{"/data/sub", ""}, {"/data", ""}, {"/xyz1", ""}, {"/xyz2", ""}});
    affectAll();
    vds.calls.clear();
    // Mounting goes by the length of the mount point: /data, /xyz1 and /xyz2 with 5 characters
    // come before /data/sub with 9. A parent path is always shorter than a path beneath it, so
    // /data is in place before /data/sub needs it.
    ASSERT_EQ(0, g.mountVolumes(true));
    EXPECT_EQ((Calls{"mountMeta /dev/v2 /data log= job=", "mountMeta /dev/v3 /xyz1 log= job=",
                     "mountMeta /dev/v4 /xyz2 log= job=", "mountMeta /dev/v1 /data/sub log= job="}),
              order("mountMeta"));
    vds.calls.clear();
    // Unmounting turns this round and takes the longest path first, because /data cannot be
    // unmounted while /data/sub is still mounted inside it.
    ASSERT_EQ(0, g.unmountVolumes(true, false));
    // Equal lengths keep the order the mount left them in.
    EXPECT_EQ((Calls{"unmountMntpt /data/sub 00", "unmountMntpt /data 00", "unmountMntpt /xyz1 00",
                     "unmountMntpt /xyz2 00"}),
              order("unmountMntpt"));
    vds.calls.clear();
    ASSERT_EQ(0, g.exportVolumes(false));
    EXPECT_EQ((Calls{"exportVolume /dev/v1", "exportVolume /dev/v2", "exportVolume /dev/v3", "exportVolume /dev/v4"}),
              order("exportVolume"));
    for (const auto& v : g.getLiveVolumes())
        EXPECT_FALSE(v->getPrimaryMountPoint().empty()) << "kept under lock";
}

// The volumes not reached still stand at their production mount points: the rollback
// of a failed mount at new mount points must neither unmount them nor remove their
// directories.
struct RollbackCase {
    const char* what;
    // Codes queued in the order the volumes are handled; an empty list leaves the default success
    // for all.
    std::vector<int> freeMountPoint, mountDev;
    int rc;
    // Complete recorded calls in their expected order, not bare paths, so the trailing marks are
    // checked as well.
    std::vector<std::string> unmounted, released;
};

// Prints the description of the case. Test names are built from the index instead, because gtest
// allows no blanks in them.
void PrintTo(const RollbackCase& c, std::ostream* os) { *os << c.what; }

class LiveGroupRollbackTest : public LiveGroupTest, public ::testing::WithParamInterface<RollbackCase> {};

TEST_P(LiveGroupRollbackTest, MountingAtNewMountPointsRollsBackOnlyWhatItMounted)
{
    const RollbackCase& c = GetParam();
    TestJobSession job("Job_3");
    // The mount points have 2, 3 and 4 characters, so sorting by length keeps the order v1, v2, v3
    // and each queued code meets the intended volume.
    init({{"/a", ""}, {"/bb", ""}, {"/ccc", ""}});
    affectAll();
    vds.calls.clear();
    vds.answer("getNextFreeMountPoint", c.freeMountPoint);
    vds.answer("mountDev", c.mountDev);
    // The argument false asks for new mount points in place of the production ones.
    EXPECT_EQ(c.rc, g.mountVolumes(false));
    EXPECT_EQ(c.unmounted, order("unmountMntpt"));
    EXPECT_EQ(c.released, order("releaseMountPoint"));
    // rfind with position 0 can match only at the start and returns 0 exactly when the path begins
    // with /kdr/mnt/. A volume that was rolled back must not be left at such a path.
    for (const auto& v : g.getLiveVolumes())
        EXPECT_NE(0u, v->getPrimaryMountPoint().rfind("/kdr/mnt/", 0)) << "left at " << v->getPrimaryMountPoint();
    EXPECT_EQ("/ccc", g.getLiveVolumes().back()->getPrimaryMountPoint()) << "never reached, left alone";
}

// A volume is undone once it has received a mount point, even if its mount then failed: the second
// case undoes two volumes, the first case one, since its second volume got no mount point. The
// third has nothing to undo.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveGroupRollbackTest,
    ::testing::Values(
        RollbackCase{"second volume gets no mount point", {0, 5427}, {}, 5054,
                     {"unmountMntpt /kdr/mnt/Job_3_mountpoint_1 10"},
                     {"releaseMountPoint /kdr/mnt/Job_3_mountpoint_1 force"}},
        RollbackCase{"second volume fails to mount", {}, {0, 5184}, 5056,
                     {"unmountMntpt /kdr/mnt/Job_3_mountpoint_1 10", "unmountMntpt /kdr/mnt/Job_3_mountpoint_2 10"},
                     {"releaseMountPoint /kdr/mnt/Job_3_mountpoint_1 force",
                      "releaseMountPoint /kdr/mnt/Job_3_mountpoint_2 force"}},
        RollbackCase{"first volume gets no mount point", {5427}, {}, 5054, {}, {}}),
    [](const ::testing::TestParamInfo<RollbackCase>& i) { return "case" + std::to_string(i.index); });

TEST_F(LiveGroupTest, LogVolumesOnRemount)
{
    // The two belong together through "j1": the data volume names it as its log volume id, and the
    // log volume carries it as its own unique id.
    init({{"/data", " logVolumeUniqueId=\"j1\""}, {"/j", " isLogVolume=\"true\" uniqueId=\"j1\""}});
    affectAll();
    vds.calls.clear();
    // Back at the production place, the data volume is told to retain its log. At a new mount
    // point it gets the device of its log volume, /dev/v2. The log volume is not mounted by itself
    // either way.
    ASSERT_EQ(0, g.mountVolumes(true));
    EXPECT_EQ((Calls{"mountMeta /dev/v1 /data log=RETAINLOG job="}), order("mountMeta"));
    vds.calls.clear();
    ASSERT_EQ(0, g.mountVolumes(false));
    EXPECT_EQ((Calls{"mountMeta /dev/v1 /data /kdr/mnt/mountpoint_1 log=/dev/v2 job="}), order("mountMeta"));

    // No log volume in this group has the id "zz", so mounting at a new place fails with 5905.
    RestoreLiveVolumeGroup lonely;
    lonely.initialize("<liveVolumeGroup>" +
                      liveElement("A", logicalVolume("/dev/a", "/a", "ufs", {"c"}, " logVolumeUniqueId=\"zz\"")) +
                      "</liveVolumeGroup>");
    lonely.setForceAffectedForRestore(true);
    auto none = maps({});
    lonely.updateVolumesWithLunMaps(none, localMaps, UNKNOWN);
    EXPECT_EQ(5905, lonely.mountVolumes(false));
}

// ------------------------------------------------------------------ restore volume set

class RestoreSetTest : public RestoreTest {
protected:
    // One staging volume (components s1) and two live volumes (l1 at /a, l2 at /b).
    void init(const std::string& stagingEntity = entity("/a", "FileSystem"),
              const std::string& liveEntitiesA = entities(entity("/a", "FileSystem")))
    {
        // A carries an entity of its own, while B has an empty list and can be matched by nothing
        // but its mount point /b. The components s1, l1 and l2 let a test map each volume on its
        // own.
        const std::string doc =
            "<volumeSet uuid=\"set-1\"><stagingVolumeGroup>" +
            stagingElement("S", entities(stagingEntity) + logicalVolume("/dev/s", "/s", "ufs", {"s1"})) +
            "</stagingVolumeGroup><liveVolumeGroup rescanReqd=\"false\">" +
            liveElement("A", logicalVolume("/dev/a", "/a", "ufs", {"l1"}) + liveEntitiesA) +
            liveElement("B", logicalVolume("/dev/b", "/b", "ufs", {"l2"}) + entities("")) +
            "</liveVolumeGroup></volumeSet>";
        ASSERT_EQ(0, set.initialize(doc));
    }
    // Each update replaces the one before: after {"s1", "l1"}, a call with {"l1"} leaves the
    // staging group unaffected. `liveNotFromAppliance` set to true also marks the production
    // volumes that match the entities of affected staging volumes.
    int update(std::vector<std::string> comps, bool liveNotFromAppliance = false, DATA_MOVEMENT_MODE m = INBAND)
    {
        auto lm = maps(comps);
        return set.updateVolumesWithLunMaps(lm, localMaps, m, liveNotFromAppliance);
    }
    RestoreVolumeSet set;
};

TEST_F(RestoreSetTest, StepsGoToTheAffectedGroupStagingFirst)
{
    init();
    vds.calls.clear();
    // With neither group affected these steps return -1 and make no call, which differs from the 0
    // a group itself returns when it has nothing to do.
    EXPECT_EQ(-1, set.mountMappedVolumes());
    EXPECT_EQ(-1, set.unmountMappedVolumes(false));
    EXPECT_EQ(-1, set.removeMappedVolumes());
    EXPECT_EQ(-1, set.removeMappedLuns(true, true));
    EXPECT_EQ(-1, set.scanMappedVolumes({}, false, false, false));
    EXPECT_EQ(-1, set.updateVolumesWithRestoreOptions("o", noProvisioning, false, false));
    EXPECT_EQ(-1, set.updateVolumesWithVolumeMaps({}, true));
    std::vector<RestoreVolumeMetadataMap> metaMaps;
    EXPECT_EQ(-1, set.fetchRestoreVolumeMetadataMaps(metaMaps));
    EXPECT_TRUE(set.fetchMount2BkpVolumeMappings().empty());
    EXPECT_FALSE(set.isAffectedForRestore());
    EXPECT_TRUE(vds.calls.empty());

    // Now both groups are affected, and the step goes to the staging group alone. The live group
    // gets its turn only when it is the sole one affected, as in the update after this.
    ASSERT_EQ(0, update({"s1", "l1"}));
    vds.calls.clear();
    EXPECT_EQ(0, set.removeMappedVolumes());
    EXPECT_EQ((Calls{"removeVolume"}), vds.calls) << "the staging group only";

    ASSERT_EQ(0, update({"l1"}));
    vds.calls.clear();
    EXPECT_EQ(0, set.removeMappedVolumes());
    EXPECT_EQ((Calls{"removeVolume"}), vds.calls);
    vds.calls.clear();
    EXPECT_EQ(0, set.scanMappedVolumes({}, false, false, true));
    EXPECT_EQ((Calls{"scanVolumeAndUpdateMetadata /dev/a"}), vds.calls) << "live scans never pass the flag";
    vds.calls.clear();
    EXPECT_EQ(0, set.scanLiveVolumes({}, true));
    EXPECT_EQ((Calls{"scanVolumeAndUpdateMetadata /dev/a mounted never"}), vds.calls);
}

TEST_F(RestoreSetTest, StagingVolumesPullInTheProductionVolumeTheyMatch)
{
    init();
    // Only s1 is mapped. A is marked because its entity bears the same name, /a, as the entity of
    // the staging volume.
    ASSERT_EQ(0, update({"s1"}, true));
    auto lives = set.getLiveVolGroup()->getLiveVolumes();
    EXPECT_TRUE(lives[0]->isAffectedForRestore()) << "matched by the first entity's name";
    EXPECT_FALSE(lives[1]->isAffectedForRestore());
}

TEST_F(RestoreSetTest, ProductionVolumeWithoutEntitiesMatchesByMountPoint)
{
    // The staging entity is called /b. B has no entity to compare with, so its mount point /b is
    // used instead.
    init(entity("/b", "LVM Volume"));
    ASSERT_EQ(0, update({"s1"}, true));
    EXPECT_TRUE(set.getLiveVolGroup()->getLiveVolumes()[1]->isAffectedForRestore());
}

TEST_F(RestoreSetTest, MatchingOutcomes)
{
    // A FileSystem entity without a counterpart fails with 6248. The Oracle entity is not looked
    // up at all, even though its name /a would fit, and neither is a staging volume without
    // entities; both give 0.
    struct Case {
        std::string stagingEntity;
        int result;
    } cases[] = {{entity("/nowhere", "FileSystem"), 6248}, {entity("/a", "Oracle"), 0}, {"", 0}};
    for (const Case& c : cases) {
        RestoreVolumeSet s;
        const std::string doc =
            "<volumeSet uuid=\"u\"><stagingVolumeGroup>" +
            stagingElement("S", entities(c.stagingEntity) + logicalVolume("/dev/s", "/s", "ufs", {"s1"})) +
            "</stagingVolumeGroup><liveVolumeGroup>" +
            liveElement("A", logicalVolume("/dev/a", "/a", "ufs", {"l1"}) + entities(entity("/a", "FileSystem"))) +
            "</liveVolumeGroup></volumeSet>";
        ASSERT_EQ(0, s.initialize(doc));
        auto lm = maps({"s1"});
        EXPECT_EQ(c.result, s.updateVolumesWithLunMaps(lm, localMaps, INBAND, true)) << c.stagingEntity;
        EXPECT_FALSE(s.getLiveVolGroup()->getLiveVolumes()[0]->isAffectedForRestore());
    }
    // An empty live group holds nothing to match, so the FileSystem entity ends in 6248 here too.
    RestoreVolumeSet emptyLive;
    ASSERT_EQ(0, emptyLive.initialize("<volumeSet uuid=\"u\"><stagingVolumeGroup>" +
                                      stagingElement("S", entities(entity("/a", "FileSystem")) +
                                                              logicalVolume("/dev/s", "/s", "ufs", {"s1"})) +
                                      "</stagingVolumeGroup><liveVolumeGroup/></volumeSet>"));
    auto lm = maps({"s1"});
    EXPECT_EQ(6248, emptyLive.updateVolumesWithLunMaps(lm, localMaps, INBAND, true));
}

TEST_F(RestoreSetTest, MountPointMappingsKeepTheFirstPair)
{
    const std::string doc =
        "<volumeSet uuid=\"u\"><stagingVolumeGroup>" +
        stagingElement("S1", logicalVolume("/dev/s1", "/same", "ufs", {"s1"})) +
        stagingElement("S2", logicalVolume("/dev/s2", "/same", "ufs", {"s2"})) +
        "</stagingVolumeGroup><liveVolumeGroup/></volumeSet>";
    ASSERT_EQ(0, set.initialize(doc));
    auto vols = set.getStagingVolumes();
    // The volumes have to be affected first, because the mapping stays empty as long as neither
    // group is.
    ASSERT_EQ(0, update({"s1", "s2"}));
    // Both volumes now share the current mount point /same but differ in the saved one. The saved
    // texts are set in reverse, so /backed wins because S1 comes first in the set, not because it
    // was set first.
    vols[1]->setSavedVolMetadata(logicalVolume("/dev/s2", "/other", "ufs"));
    vols[0]->setSavedVolMetadata(logicalVolume("/dev/s1", "/backed", "ufs"));
    auto mapping = set.fetchMount2BkpVolumeMappings();
    ASSERT_EQ(1u, mapping.size());
    EXPECT_EQ("/backed", mapping["/same"]);
}

TEST_F(RestoreSetTest, FlagsAndNasShare)
{
    init();
    // The live group asks for no rescan and the staging group says nothing, which counts as
    // asking; one group is enough for the set.
    EXPECT_TRUE(set.getRescanReqd());
    set.setRawVolumeSet(true);
    EXPECT_TRUE(set.isRawVolumeSet());
    // The raw flag is passed down from the set to its staging group.
    EXPECT_TRUE(set.getStagingVolGroup()->getRawVolumeGroup());
    set.setMapOnly(true);
    EXPECT_TRUE(set.isMapOnly());
    // The avoid flag does not travel upwards: set on the staging group, it leaves the set's own
    // flag false.
    set.getStagingVolGroup()->setAvoidRescan(true);
    EXPECT_FALSE(set.getAvoidRescan());
    set.setAvoidRescan(true);
    EXPECT_TRUE(set.getAvoidRescan());
    set.addStagingVolume(std::make_shared<StagingVolume>());
    EXPECT_EQ(1u, set.getStagingVolumes().size());

    RestoreVolumeSet oneSided;
    // The same two settings with the live group placed first, to show that the order of the groups
    // does not change the answer.
    ASSERT_EQ(0, oneSided.initialize("<volumeSet uuid=\"u\"><liveVolumeGroup rescanReqd=\"false\"/>"
                                     "<stagingVolumeGroup/></volumeSet>"));
    EXPECT_TRUE(oneSided.getRescanReqd());

    NasMountReq req = nfsRequest("srv", "/img", "S");
    // The connection is checked before anything is altered: on 1163 the staging group is not
    // turned into NAS staging, so the same request can be tried again.
    vds.answer("hasNFSConnectivity", {1163});
    EXPECT_EQ(1163, set.updateVolumesFromNasShare(&req));
    EXPECT_FALSE(set.getStagingVolGroup()->isNasStaging());
    ASSERT_EQ(0, set.updateVolumesFromNasShare(&req));
    // There are no maps at all; out of band, the share alone makes the staging group affected, and
    // the live group stays out.
    ASSERT_EQ(0, update({}, false, OUTOFBAND));
    EXPECT_TRUE(set.getStagingVolGroup()->isAffectedForRestore());
    EXPECT_FALSE(std::static_pointer_cast<RestoreLiveVolumeGroup>(set.getLiveVolGroup())->isAffectedForRestore());
}

// Out of band the image's share is the staging group's; a production volume that a
// restore mount pulls in by its entity is unmounted, locked and mounted again as the
// host's own volume, never as the share. In band the production volumes are the share.
TEST_F(RestoreSetTest, NasShareBecomesTheProductionVolumesOnlyInBand)
{
    struct Case {
        DATA_MOVEMENT_MODE mode;
        // Passed as the last argument of the update. In the first case it lets the production
        // volume be found by its entity; in the second the NAS share in band is enough.
        bool restoreMount;
        Calls remount;
    } cases[] = {
        {OUTOFBAND, true, {"unmountMntpt /a 00", "lockDev /dev/a", "prepareForMount /a", "mountMeta /dev/a /a log= job=",
                           "unlockDev /dev/a"}},
        {INBAND, false, {"unmountMntpt /a 00", "lockDev srv:/img", "prepareForMount /a",
                         "mountMeta srv:/img /a log= job=", "unlockDev srv:/img"}},
    };
    for (const Case& c : cases) {
        RestoreVolumeSet s;
        const std::string doc =
            "<volumeSet uuid=\"u\"><stagingVolumeGroup>" +
            stagingElement("S", entities(entity("/a", "FileSystem")) + logicalVolume("/dev/s", "/s", "ufs", {"s1"})) +
            "</stagingVolumeGroup><liveVolumeGroup rescanReqd=\"false\">" +
            liveElement("A", logicalVolume("/dev/a", "/a", "ufs", {"l1"}) + entities(entity("/a", "FileSystem"))) +
            "</liveVolumeGroup></volumeSet>";
        ASSERT_EQ(0, s.initialize(doc));
        NasMountReq req = nfsRequest("srv", "/img", "S");
        ASSERT_EQ(0, s.updateVolumesFromNasShare(&req));
        auto lm = maps({});
        ASSERT_EQ(0, s.updateVolumesWithLunMaps(lm, localMaps, c.mode, c.restoreMount)) << c.mode;
        std::shared_ptr<LiveVolume> a = s.getLiveVolGroup()->getLiveVolumes()[0];
        ASSERT_TRUE(a->isAffectedForRestore()) << c.mode;
        vds.calls.clear();
        // Unmounting with lock and mounting with unlock names the device in each step, which shows
        // whether the volume is still the host's /dev/a or has become srv:/img.
        a->unmountVolume("/a", true, false);
        a->mountVolume("/a", "", true, false);
        EXPECT_EQ(c.remount, vds.calls) << c.mode;
    }
}

TEST_F(RestoreSetTest, GroupsAccumulateOverRepeatedElements)
{
    // The same live volume stands in two groups of the document. Both copies are kept, with no
    // check for duplicates, and the unknown element beside them is ignored.
    const std::string lv = liveElement("A", logicalVolume("/dev/a", "/a", "ufs"));
    ASSERT_EQ(0, set.initialize("<volumeSet uuid=\"u\"><liveVolumeGroup>" + lv + "</liveVolumeGroup><liveVolumeGroup>" +
                                lv + "</liveVolumeGroup><stagingVolumeGroup/><other/></volumeSet>"));
    EXPECT_EQ(2u, set.getLiveVolGroup()->getLiveVolumes().size());
}

}  // namespace
