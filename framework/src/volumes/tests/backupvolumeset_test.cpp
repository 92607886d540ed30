/*
 * Exercises the volume-set document from both ends: a backup set writes its staging and live
 * volume groups as XML, and a restore set or the next backup reads that text back. The remaining
 * tests drive the groups directly for building volumes, ordering them, snapshots, config files and
 * the operations on mapped staging volumes. Device behaviour comes from the fixture's recording
 * manager: a test fills its tables or queues result codes, runs an operation, then checks the
 * result and the recorded calls. Queued codes are used up one per call and later calls succeed
 * again, so their order decides which volume fails.
 */
#include "framework/src/volumes/BackupVolumeSet.h"
#include "framework/src/volumes/RestoreVolumeSet.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "framework/src/volumes/tests/VolumeTestKit.h"

using namespace voltest;
using Calls = std::vector<std::string>;

namespace {

// Expected once, at the front of a whole document. A nested fragment that kept its own declaration
// would break the exact-text comparisons.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The element's text without the declaration.
std::string inner(const std::string& xml)
{
    XmlCommandPtr e(XmlCommand::deserialize(xml));
    // Text that does not parse gives an empty string, so it shows up as a failed comparison and
    // not as a null dereference.
    return e ? e->serialize(true) : std::string();
}

// Files placed in the map belong to the test that asked for them. The map is emptied after closing
// so that no closed handle can be used or closed a second time.
void closeAll(std::multimap<std::string, FILE*>& files)
{
    for (auto& f : files)
        fclose(f.second);
    files.clear();
}

// GoogleTest builds a new fixture for each test, so tables, queued results and recorded calls in
// vds do not carry over from one test to the next.
class VolumeSetTest : public ::testing::Test {
protected:
    // With no disks given, the volume does not count as active, and several tests depend on that
    // difference.
    std::shared_ptr<BackupStagingVolume> staging(const std::string& uuid, std::vector<StagingDiskDetails> disks = {})
    {
        auto v = std::make_shared<BackupStagingVolume>();
        StagingVolumeDetails d;
        d.setUuid(uuid);
        for (auto& x : disks)
            d.addStagingDisk(x);
        v->setVolumeDetails(d);
        return v;
    }
    // Live volumes for /a and /b through their physical components.
    std::vector<std::shared_ptr<ProtectableEntity>> liveEntities(const std::vector<std::string>& paths)
    {
        std::vector<std::shared_ptr<ProtectableEntity>> out;
        for (const auto& p : paths) {
            vds.fsProps[p] = fsprop("ufs");
            vds.fsMountPoints[p] = p;
            // The path without its slash is appended to a common prefix, so /a gets 6d0c4e2aa and
            // /b gets 6d0c4e2ab, which keeps the extents of different paths apart.
            vds.extents[p] = {LunExtent("6d0c4e2a" + p.substr(1), 0, 512)};
            out.push_back(component(vds, p));
        }
        return out;
    }
    RecordingVdsManager vds;
};

// ------------------------------------------------------------------ documents

TEST_F(VolumeSetTest, DocumentOrderAttributesAndOneDeclaration)
{
    BackupVolumeSet set;
    set.setUuid("set-1");
    auto s = staging("S_ARCHIVELOG", {disk("d1", "L1", 5), disk("d2", "L2", 7)});
    // d is a copy, so the changes reach the volume only through the setVolumeDetails call below.
    StagingVolumeDetails d = s->getVolumeDetails();
    d.setSize(100);
    d.setChangeId("c1");
    d.setMakeFs(true);
    s->setVolumeDetails(d);
    s->setMntSpec("/m:ufs:rw");
    s->addAffectedProtectableEntityXml("<entity entityName=\"e1\"/>");
    s->addAffectedProtectableEntityXml("<entity entityName=\"e2\"/>");
    // An empty entity text leaves no trace: the expected document holds e2 and e1 only.
    s->addAffectedProtectableEntityXml("");
    // The mount point given here is not the one written. The document carries the staging volume's
    // uuid, S_ARCHIVELOG, as mountPoint instead.
    s->setCurrentVolMetadata(logicalVolume("/dev/s", "/kdr/mnt/Staging_1", "ufs"));
    auto t = staging("T");
    set.addStagingVolume(s);
    set.addStagingVolume(t);
    auto entities = liveEntities({"/a", "/b"});
    ASSERT_EQ(0, set.getLiveVolGroup()->initialize(entities));

    std::string doc;
    ASSERT_EQ(0, set.getMetadata(doc));
    // Attributes come in alphabetical order, and disksize is the sum of the two disks, 5 + 7 = 12.
    // Entities appear in reverse order of adding, so e2 stands before e1.
    const std::string sText =
        "<stagingVolume changeid=\"c1\" dailyaverage=\"0\" disksize=\"12\" extendfs=\"false\" freespace=\"0\" "
        "mkfs=\"true\" mntspec=\"/m:ufs:rw\" usedspace=\"0\" uuid=\"S_ARCHIVELOG\" volumesize=\"100\">"
        "<protectableEntities><entity entityName=\"e2\"/><entity entityName=\"e1\"/></protectableEntities>"
        "<recoverableEntities/><logicalVolume fsType=\"ufs\" mountPoint=\"S_ARCHIVELOG\" volName=\"/dev/s\"/>"
        "</stagingVolume>";
    // T has no change id, mount spec or volume metadata, so those parts are absent, while both
    // entity lists are written even when empty. Its uuid has no log suffix, so the two size
    // attributes are missing as well.
    const std::string tText = "<stagingVolume dailyaverage=\"0\" extendfs=\"false\" freespace=\"0\" mkfs=\"false\" "
                              "usedspace=\"0\" uuid=\"T\"><protectableEntities/><recoverableEntities/></stagingVolume>";
    // Each live volume embeds its entity's XML, which is compared through inner() because the
    // declaration must not be repeated inside the document.
    auto live = [&](const std::string& p, size_t i) {
        return "<liveVolume uuid=\"uuid-of:" + p + "\"><logicalVolume fsType=\"ufs\" mountPoint=\"" + p +
               "\" volName=\"uuid-of:" + p + "\"/><protectableEntities>" + inner(entities[i]->getEntityXml()) +
               "</protectableEntities></liveVolume>";
    };
    // Volumes are also written last added first, T before S and /b before /a, but the staging
    // group stays ahead of the live group.
    EXPECT_EQ(kDecl + "<volumeSet uuid=\"set-1\"><stagingVolumeGroup>" + tText + sText +
                  "</stagingVolumeGroup><liveVolumeGroup>" + live("/b", 1) + live("/a", 0) +
                  "</liveVolumeGroup></volumeSet>",
              doc);

    // The comparison above had no hostName attribute, so it is written only once a backup node has
    // been set.
    set.setBackupNode("node7");
    ASSERT_EQ(0, set.getMetadata(doc));
    EXPECT_EQ("node7", attr(doc, "hostName"));
}

// disksize and volumesize are written only for uuids that end in a log suffix. db_archivelog2
// contains one but goes on after it, so it gets neither attribute.
TEST_F(VolumeSetTest, LogVolumeSuffixesIgnoreCaseButMustEndTheUuid)
{
    struct Case {
        std::string uuid;
        bool sized;
    } cases[] = {{"db_ARCHIVELOG", true}, {"dbtransactionlog", true}, {"db_archivelog2", false}, {"db", false}};
    for (const Case& c : cases) {
        const std::string text = staging(c.uuid)->getMetadata();
        EXPECT_EQ(c.sized, hasAttr(text, "disksize")) << c.uuid;
        EXPECT_EQ(c.sized, hasAttr(text, "volumesize")) << c.uuid;
        EXPECT_TRUE(hasAttr(text, "mkfs") && hasAttr(text, "extendfs"));
        // Texts that were never set are left out entirely and not written as empty attributes.
        EXPECT_FALSE(hasAttr(text, "changeid") || hasAttr(text, "spec") || hasAttr(text, "mntspec"));
    }
}

// Takes one document through both of its readers: a restore set rebuilds its volumes from it, and
// a later backup set picks up saved file system details.
TEST_F(VolumeSetTest, WrittenDocumentReadsBack)
{
    BackupVolumeSet set;
    set.setUuid("set-9");
    auto s = staging("S", {disk("d1", "L1")});
    s->setSpec("/data:ufs:rw");
    s->addAffectedProtectableEntityXml("<entity entityName=\"fs1\" entityType=\"FileSystem\"/>");
    s->addRecoverableEntityXml("<entity entityName=\"r1\" entityType=\"FileSystem\"/>");
    s->setCurrentVolMetadata(logicalVolume("/dev/s", "", "zfs", {"d1"}));
    set.addStagingVolume(s);
    set.getLiveVolGroup()->initialize(liveEntities({"/a"}));
    std::string doc;
    ASSERT_EQ(0, set.getMetadata(doc));

    RestoreVolumeSet restore;
    ASSERT_EQ(0, restore.initialize(doc));
    EXPECT_EQ("set-9", restore.getUuid());
    auto volumes = restore.getStagingVolumes();
    ASSERT_EQ(1u, volumes.size());
    // The set hands out its volumes through a more general pointer type, so the cast is checked
    // before any restore-only accessor is used.
    auto rs = std::dynamic_pointer_cast<RestoreStagingVolume>(volumes[0]);
    ASSERT_TRUE(rs);
    EXPECT_EQ("S", rs->getSavedVolUuid());
    EXPECT_EQ("/data:ufs:rw", rs->getSpec());
    EXPECT_EQ("zfs", attr(rs->getSavedVolMetadata(), "fsType"));
    EXPECT_EQ((std::vector<std::string>{"fs1"}), [&] {
        std::vector<std::string> names;
        for (const auto& x : rs->getAffectedProtectableEntityXml())
            names.push_back(attr(x, "entityName"));
        return names;
    }());
    // Recoverable entities are written inside their staging volume but are read back from the set
    // as a whole.
    EXPECT_EQ(1u, restore.getRecoverableEntityXml().size());
    auto lives = restore.getLiveVolGroup()->getLiveVolumes();
    ASSERT_EQ(1u, lives.size());
    EXPECT_EQ("uuid-of:/a", lives[0]->getSavedLiveVolUuid());
    EXPECT_EQ("/a", attr(lives[0]->getSavedVolMetadata(), "mountPoint"));

    // The next backup takes the staging volume's file system from the same document.
    BackupVolumeSet next;
    auto again = staging("S", {disk("d1", "L1")});
    // The current metadata says ufs while the saved document says zfs. The zfs expected at the end
    // proves that the saved value is taken, matched through the shared uuid S.
    again->setCurrentVolMetadata(logicalVolume("/dev/s", "", "ufs"));
    next.addStagingVolume(again);
    ASSERT_EQ(0, next.initStagingVolumeDetails(doc));
    EXPECT_EQ("zfs", again->getFSProp().getDisplayName());
}

// Each text must come back byte for byte, which holds only if writer and reader agree on escaping
// for attributes and for XML fragments nested in the document.
TEST_F(VolumeSetTest, HostileTextsSurviveTheDocument)
{
    // Quotes, markup, CR/LF and long values in every text the document carries.
    const std::string nasty = "a\"b'c<d>&e\r\nf $(x) -g" + std::string(64 * 1024, 'z');
    BackupVolumeSet set;
    set.setUuid("set<\"&" + nasty);
    set.setBackupNode("node\"<" + nasty);
    auto s = staging("S" + nasty, {disk("d1", "L1")});
    StagingVolumeDetails d = s->getVolumeDetails();
    d.setChangeId("c" + nasty);
    s->setVolumeDetails(d);
    s->setSpec("/sp" + nasty);
    s->setMntSpec("/mp" + nasty);
    // The fragments are built through XmlCommand so that the special characters are escaped.
    // Pasting the text into a string literal would give malformed XML.
    XmlCommand ent("entity", 0u);
    ent.addAttr("entityName", "e" + nasty);
    s->addAffectedProtectableEntityXml(ent.serialize(false));
    s->addRecoverableEntityXml(ent.serialize(false));
    XmlCommand lv("logicalVolume", 0u);
    lv.addAttr("volName", "/dev/s" + nasty);
    lv.addAttr("fsType", "zfs");
    s->setCurrentVolMetadata(lv.serialize(false));
    set.addStagingVolume(s);
    set.getLiveVolGroup()->initialize(liveEntities({"/a"}));
    std::string doc;
    ASSERT_EQ(0, set.getMetadata(doc));
    // Line breaks have to be stored in encoded form, because a conforming XML parser turns a raw
    // one inside an attribute into a space and the value would not read back unchanged.
    EXPECT_EQ(std::string::npos, doc.find('\n'));
    EXPECT_EQ(std::string::npos, doc.find('\r'));
    EXPECT_EQ("node\"<" + nasty, attr(doc, "hostName"));

    RestoreVolumeSet restore;
    ASSERT_EQ(0, restore.initialize(doc));
    EXPECT_EQ("set<\"&" + nasty, restore.getUuid());
    auto volumes = restore.getStagingVolumes();
    ASSERT_EQ(1u, volumes.size());
    auto rs = std::dynamic_pointer_cast<RestoreStagingVolume>(volumes[0]);
    ASSERT_TRUE(rs);
    EXPECT_EQ("S" + nasty, rs->getSavedVolUuid());
    EXPECT_EQ("/sp" + nasty, rs->getSpec());
    EXPECT_EQ("/mp" + nasty, rs->getMntSpec());
    EXPECT_EQ("/dev/s" + nasty, attr(rs->getSavedVolMetadata(), "volName"));
    ASSERT_EQ(1u, rs->getAffectedProtectableEntityXml().size());
    EXPECT_EQ("e" + nasty, attr(rs->getAffectedProtectableEntityXml()[0], "entityName"));
    ASSERT_EQ(1u, restore.getRecoverableEntityXml().size());
    EXPECT_EQ("e" + nasty, attr(restore.getRecoverableEntityXml()[0], "entityName"));
}

// Both readers return -22 for text that does not parse, a wrong root, a missing or empty uuid, or
// a root without children. Once past that, the restore reader needs both groups and a uuid on each
// staging volume, or it returns -1. The backup reader needs only the staging group, so two
// documents that restore refuses give it 0.
TEST_F(VolumeSetTest, ReadersRefuseUnusableDocuments)
{
    struct Case {
        std::string doc;
        int restore;
        int backup;
    } cases[] = {
        {"", -22, -22},
        {"not xml", -22, -22},
        {"<liveVolumeGroup uuid=\"u\"/>", -22, -22},
        {"<volumeSet/>", -22, -22},
        {"<volumeSet uuid=\"u\"/>", -22, -22},
        {"<volumeSet uuid=\"\"><stagingVolumeGroup/><liveVolumeGroup/></volumeSet>", -22, -22},
        {"<volumeSet uuid=\"u\"><liveVolumeGroup/></volumeSet>", -1, -1},
        {"<volumeSet uuid=\"u\"><stagingVolumeGroup/></volumeSet>", -1, 0},
        {"<volumeSet uuid=\"u\"><stagingVolumeGroup/><liveVolumeGroup/></volumeSet>", 0, 0},
        {"<volumeSet uuid=\"u\"><stagingVolumeGroup><stagingVolume/></stagingVolumeGroup><liveVolumeGroup/>"
         "</volumeSet>",
         -1, 0},
    };
    for (const Case& c : cases) {
        // New readers for each row keep what one document left behind from affecting the next.
        RestoreVolumeSet r;
        EXPECT_EQ(c.restore, r.initialize(c.doc)) << c.doc;
        BackupVolumeSet b;
        EXPECT_EQ(c.backup, b.initStagingVolumeDetails(c.doc)) << c.doc;
    }
    RestoreVolumeSet r;
    // The result is ignored on purpose: the table above shows this shape being refused with -22. A
    // set whose initialize failed can therefore still carry a uuid, and only the return value
    // tells success.
    r.initialize("<volumeSet uuid=\"kept\"/>");
    EXPECT_EQ("kept", r.getUuid()) << "the uuid is taken before the children are looked for";
}

// ------------------------------------------------------------------ live volume group

TEST_F(VolumeSetTest, LiveGroupBuildsOneVolumePerVolumeUuid)
{
    auto entities = liveEntities({"/a", "/b", "/c"});
    vds.volumeUuids = {{"/a", "vol-1"}, {"/b", "vol-1"}, {"/c", "vol-2"}};
    // The components are built again now that the uuid table is filled, which puts /a and /b on
    // the same volume, vol-1. This call also resets the mount points, so /other has to be set
    // after it.
    entities = liveEntities({"/a", "/b", "/c"});
    vds.fsMountPoints["/b"] = "/other";
    // The volume is queried once per uuid, not once per component: vol-1 takes the 0 and vol-2
    // takes the 9. vol-2 is then left out, which leaves one volume.
    vds.answer("getFSProp", {0, 9});
    LiveVolumeGroup g;
    EXPECT_EQ(9, g.initialize(entities)) << "the last component's result in uuid order";
    ASSERT_EQ(1u, g.getLiveVolumes().size());
    auto v = g.getLiveVolumes()[0];
    EXPECT_EQ("vol-1", v->getVolUuid());
    EXPECT_EQ("/a", v->getPrimaryMountPoint()) << "built from the first component";
    EXPECT_EQ("", v->getSpec()) << "a spec of \"*\" is no spec";
    EXPECT_EQ(1u, v->getAffectedProtectableEntityXml().size());

    LiveVolumeGroup tolerant;
    // The same two results in reverse order: vol-1 fails and is dropped, vol-2 succeeds, and the
    // call returns 0. A result of 0 therefore does not mean that every volume was built.
    vds.answer("getFSProp", {9, 0});
    EXPECT_EQ(0, tolerant.initialize(entities)) << "an earlier failure is only logged";
    EXPECT_EQ(1u, tolerant.getLiveVolumes().size());
}

// A missing component and one that cannot be used both give -22, while a failed device lookup is
// reported under the group's own code.
TEST_F(VolumeSetTest, LiveGroupRefusesUnusableComponents)
{
    LiveVolumeGroup g;
    EXPECT_EQ(-22, g.initExtents(nullptr));
    auto fs = std::make_shared<FilesetDesc>("/x", "*", true, true);
    auto raw = std::make_shared<PhysicalComponent>("/x", "/x", "FileSystem", "", 0, 0, fs, false);
    EXPECT_EQ(-22, g.initExtents(raw));
    auto pc = component(vds, "/y");
    // Without extents of its own the component forces a lookup, which is set to fail with 3. The
    // caller sees 5052 and not the device's code.
    pc->getLunExtents().clear();
    vds.answer("findLunExtents", {3});
    EXPECT_EQ(5052, g.initExtents(pc));
    auto app = application("app", "FileSystem");
    app->addPhysicalComponent(pc);
    auto other = std::make_shared<ProtectableEntity>("n", "n", "Weird", "", true);
    // An entity of an unfamiliar type in the list does not make the whole initialization fail.
    EXPECT_EQ(0, g.initialize(std::vector<std::shared_ptr<ProtectableEntity>>{app, other}));
}

// Mounting goes from short to long paths, since a parent path is always shorter than anything
// mounted beneath it. Unmounting needs the opposite order.
TEST_F(VolumeSetTest, ComparatorsOrderByMountPointLengthAndKeepTies)
{
    auto mk = [](const std::string& mp, const std::string& id) {
        auto v = std::make_shared<LiveVolume>(id, FileSystemProp());
        v->setPrimaryMountPoint(mp);
        return v;
    };
    std::vector<std::shared_ptr<LiveVolume>> vols{mk("/12345678", "nine"), mk("/1234", "five1"),
                                                  mk("/", "one"), mk("/abcd", "five2"), mk("", "none")};
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& v : vols)
            out.push_back(v->getVolUuid());
        return out;
    };
    // The comparators look at length alone, so /1234 and /abcd compare equal. Only a stable sort
    // guarantees that five1 stays ahead of five2.
    std::stable_sort(vols.begin(), vols.end(), liveVolumeComparatorForMount);
    EXPECT_EQ((std::vector<std::string>{"none", "one", "five1", "five2", "nine"}), ids());
    // This sorts the result of the previous sort, yet five1 still precedes five2. The unmount
    // order is thus not simply the mount order reversed.
    std::stable_sort(vols.begin(), vols.end(), liveVolumeComparatorForUnmount);
    EXPECT_EQ((std::vector<std::string>{"nine", "five1", "five2", "one", "none"}), ids());
}

// Follows three volumes through the mount point queries: /a is ordinary, /b becomes a log volume
// and /c has no mount point of its own.
TEST_F(VolumeSetTest, LiveGroupMountPointsAndLookups)
{
    LiveVolumeGroup g;
    auto entities = liveEntities({"/a", "/b", "/c"});
    vds.fsMountPoints["/c"] = "";
    g.initialize(entities);
    auto vols = g.getLiveVolumes();
    ASSERT_EQ(3u, vols.size());
    vols[1]->setCurrentVolMetadata(logicalVolume("uuid-of:/b", "/b", "logdev", {}, " isLogVolume=\"true\""));
    std::vector<std::string> mps;
    // Only /a is listed: the log volume is skipped although it has a mount point, and /c has none
    // to give.
    g.getMountPoints(mps);
    EXPECT_EQ((std::vector<std::string>{"/a"}), mps);

    for (auto& v : vols)
        v->setAffectedForRestore(true);
    std::vector<std::pair<std::string, std::shared_ptr<LiveVolume>>> pairs;
    ASSERT_EQ(0, g.getMountPoints(true, pairs));
    ASSERT_EQ(1u, pairs.size());
    EXPECT_EQ("/a", pairs[0].first);
    pairs.clear();
    // With true only the volume with an existing mount point came back. With false there is a
    // second pair, whose mount point is a generated path.
    ASSERT_EQ(0, g.getMountPoints(false, pairs));
    ASSERT_EQ(2u, pairs.size());
    EXPECT_EQ("/kdr/mnt/mountpoint_1", pairs[1].first);
    // Clearing the mount points forces the group to ask for a free one again. That request fails
    // with 5427, which the group reports as 5054.
    vols[2]->clearMountPoints();
    vds.answer("getNextFreeMountPoint", {5427});
    EXPECT_EQ(5054, g.getMountPoints(false, pairs));

    // Starts as true so that the false checked below must have been written by getVolume.
    bool isSnap = true;
    EXPECT_EQ(vols[0], g.getVolume("uuid-of:/a", true, isSnap));
    EXPECT_FALSE(isSnap);
    EXPECT_EQ(nullptr, g.getVolume("nope", false, isSnap));
    // The data volume names its log volume by unique id, j9. The log volume has no such id yet, so
    // the first search returns 5905 and leaves the output string alone. Once /b carries uniqueId
    // j9, its uuid is returned.
    vols[0]->setCurrentVolMetadata(logicalVolume("uuid-of:/a", "/a", "ufs", {}, " logVolumeUniqueId=\"j9\""));
    std::string logvol = "unchanged";
    EXPECT_EQ(5905, g.findLogVolume(vols[0], logvol));
    EXPECT_EQ("unchanged", logvol);
    vols[1]->setCurrentVolMetadata(
        logicalVolume("uuid-of:/b", "/b", "logdev", {}, " isLogVolume=\"true\" uniqueId=\"j9\""));
    EXPECT_EQ(0, g.findLogVolume(vols[0], logvol));
    EXPECT_EQ("uuid-of:/b", logvol);
}

// ------------------------------------------------------------------ backup live group

TEST_F(VolumeSetTest, BackupLiveGroupSnapshotsStopAtTheFirstFailure)
{
    BackupLiveVolumeGroup g;
    g.initialize(liveEntities({"/a", "/b", "/c"}));
    g.setSnapSpace(4);
    // The first snapshot succeeds and the second fails with 77, which is returned unchanged. /c is
    // never tried, as the two recorded calls show.
    vds.answer("doSnapshot", {0, 77});
    EXPECT_EQ(77, g.snapshotAllVolumes(OUTOFBAND, "set", false));
    EXPECT_EQ((Calls{"doSnapshot uuid-of:/a space=4", "doSnapshot uuid-of:/b space=4"}), vds.callsOf("doSnapshot"));
    EXPECT_EQ(-22, g.snapshotVolume("nope", "set", INBAND));
    EXPECT_EQ(-22, g.deleteSnapshot("nope"));
    EXPECT_FALSE(g.hasSnapshot("nope"));
    EXPECT_EQ(0, g.deleteAllSnapshots());
    EXPECT_EQ(5249, g.postFreezeApplicationVolumes()) << "no snapshot volume exists on this platform";

    BackupLiveVolumeGroup empty;
    // Filled beforehand to show that getExtents empties the list even when it returns -1 for a
    // group without volumes.
    std::vector<LunExtent> ext{LunExtent("X", 0, 1)};
    EXPECT_EQ(0, empty.snapshotAllVolumes(INBAND, "s", false));
    EXPECT_EQ(0, empty.postFreezeApplicationVolumes());
    EXPECT_EQ(-1, empty.getExtents(ext));
    EXPECT_TRUE(ext.empty());
    std::string text;
    EXPECT_EQ(0, empty.saveAsLogicalVolumeXml(text));
    EXPECT_EQ(kDecl + "<logicalVolumes/>", text);
    EXPECT_EQ(0, empty.getMetadata(text));
    EXPECT_EQ(kDecl + "<liveVolumeGroup/>", text);
}

TEST_F(VolumeSetTest, BackupLiveGroupLogicalVolumesAndConfigFiles)
{
    BackupLiveVolumeGroup g;
    g.initialize(liveEntities({"/a", "/b", "/c"}));
    std::string saved = "before";
    // The second of three volumes fails. The text is replaced only when all of them succeed, so
    // the caller's string still reads "before".
    vds.answer("getFsMetadata", {0, 5});
    EXPECT_EQ(5055, g.saveAsLogicalVolumeXml(saved));
    EXPECT_EQ("before", saved);
    vds.answer("getFsMetadata", {0});
    ASSERT_EQ(0, g.saveAsLogicalVolumeXml(saved));
    XmlCommandPtr doc(XmlCommand::deserialize(saved));
    ASSERT_TRUE(doc);
    EXPECT_EQ("uuid-of:/c", doc->children->optValue("volName", "")) << "last volume first";

    std::multimap<std::string, FILE*> files;
    // The file of the first volume stays in the map although the call fails, so a caller has to
    // close the files on the error path too.
    vds.answer("getVolumeConfigFiles", {0, 6});
    EXPECT_EQ(5053, g.getVolumeConfigFiles(files));
    EXPECT_EQ(1u, files.size());
    closeAll(files);
}

// ------------------------------------------------------------------ backup staging group and set

TEST_F(VolumeSetTest, BackupStagingGroupMatchesSavedVolumesByUuid)
{
    // Two volumes deliberately share the uuid S. A saved volume is given to the first match only,
    // so the second ends up with an empty file system name and does not fall back on its own ufs
    // metadata.
    BackupStagingVolumeGroup g;
    auto first = staging("S");
    auto second = staging("S");
    for (auto& v : {first, second}) {
        v->setCurrentVolMetadata(logicalVolume("/dev/s", "", "ufs"));
        g.addVolume(v);
    }
    // Besides S, the text holds a volume X that the group does not know and one without a uuid.
    // Both are passed over and the call still returns 0.
    const std::string saved = "<stagingVolumeGroup><stagingVolume uuid=\"S\">" + logicalVolume("/dev/s", "", "zfs") +
                              "</stagingVolume><stagingVolume uuid=\"X\">" + logicalVolume("/dev/x", "", "vxfs") +
                              "</stagingVolume><stagingVolume/></stagingVolumeGroup>";
    ASSERT_EQ(0, g.initStagingVolumeDetails(saved));
    EXPECT_EQ("zfs", first->getFSProp().getDisplayName());
    EXPECT_EQ("", second->getFSProp().getDisplayName());
    EXPECT_EQ(-22, g.initStagingVolumeDetails("<volumeSet/>"));

    // Details for an unknown uuid are ignored as well: the call returns 0 and the size of S stays
    // 0.
    StagingVolumeDetails unknown;
    unknown.setUuid("X");
    unknown.setSize(5);
    EXPECT_EQ(0, g.setVolumeDetails({unknown}));
    EXPECT_EQ(0u, first->getSize());
    EXPECT_FALSE(g.hasActiveStagingVolumes());
}

// Covers the three sources of the logical volume text: nothing for an empty group, the device
// manager for disk-backed volumes, and the share's mount point for NAS staging.
TEST_F(VolumeSetTest, BackupStagingGroupLogicalVolumes)
{
    BackupStagingVolumeGroup g;
    std::string text;
    EXPECT_EQ(0, g.saveAsLogicalVolumeXml(text));
    EXPECT_EQ(kDecl + "<logicalVolumes/>", text);
    EXPECT_EQ(0, g.getMetadata(text));
    EXPECT_EQ(kDecl + "<stagingVolumeGroup/>", text);

    auto a = staging("A", {disk("d1", "L1")});
    a->setVolUuid("/dev/a");
    g.addVolume(a);
    ASSERT_EQ(0, g.saveAsLogicalVolumeXml(text));
    // The recorded call shows what is passed on: the volume's uuid A as mount point, no file
    // system type, and the disk with its LUN.
    EXPECT_EQ("getFsMetadata /dev/a mnt=A fs= d1/L1", vds.calls.back());
    vds.answer("getFsMetadata", {4});
    EXPECT_EQ(5055, g.saveAsLogicalVolumeXml(text));

    BackupStagingVolumeGroup nas;
    nas.setNasStaging(true);
    StagingDiskDetails share = disk("n1", "");
    share.setNasMountPoint("/export/stg");
    nas.addVolume(staging("N1", {share}));
    // N2 has no share, so it adds no element to the text expected below.
    nas.addVolume(staging("N2"));
    // Earlier calls are dropped so that the empty check below speaks for NAS staging alone.
    vds.calls.clear();
    ASSERT_EQ(0, nas.saveAsLogicalVolumeXml(text));
    EXPECT_EQ(kDecl + "<logicalVolumes><logicalVolume mountpoint=\"/export/stg\"/></logicalVolumes>", text);
    EXPECT_TRUE(vds.calls.empty());
    EXPECT_EQ(0, nas.saveVolumeConfigFiles());
}

// Saving keeps the open files inside the group, and fetching moves them to the caller. A second
// fetch adds nothing; if it did, the same handles would sit in the map twice and be closed twice.
TEST_F(VolumeSetTest, BackupStagingGroupHandsConfigFilesOverOnce)
{
    BackupStagingVolumeGroup g;
    g.addVolume(staging("A", {disk("d1", "L1")}));
    g.addVolume(staging("B", {disk("d2", "L2")}));
    ASSERT_EQ(0, g.saveVolumeConfigFiles());
    std::multimap<std::string, FILE*> files;
    g.getVolumeConfigFiles(files);
    EXPECT_EQ(2u, files.size());
    g.getVolumeConfigFiles(files);
    EXPECT_EQ(2u, files.size());
    closeAll(files);
    vds.answer("getVolumeConfigFiles", {0, 3});
    EXPECT_EQ(5053, g.saveVolumeConfigFiles());  // the one file kept is closed with the group
}

// A succeeds, B fails with 8 and C is never started. The device's code is returned as it is,
// unlike the config file and logical volume calls, which replace it.
TEST_F(VolumeSetTest, BackupStagingGroupStopsPreparingAtTheFirstFailure)
{
    BackupStagingVolumeGroup g;
    for (const char* u : {"A", "B", "C"}) {
        auto v = staging(u, {disk("d", "L")});
        v->setFsProp(fsprop("ufs"));
        g.addVolume(v);
    }
    vds.answer("fetchPartition", {0, 8});
    EXPECT_EQ(8, g.prepareVolumes(false));
    EXPECT_EQ(2u, vds.callsOf("fetchPartition").size());
    EXPECT_TRUE(g.hasActiveStagingVolumes());
}

// Without a staging volume that has disks, each mapped-volume operation returns -1 and nothing
// reaches the device manager.
TEST_F(VolumeSetTest, GuardedSetOperationsNeedAnActiveStagingVolume)
{
    BackupVolumeSet set;
    set.addStagingVolume(staging("S"));
    set.getLiveVolGroup()->initialize(liveEntities({"/a"}));
    bool avoid = false;
    // Initializing the live group already made calls, which would hide whether the guarded
    // operations made any.
    vds.calls.clear();
    EXPECT_EQ(-1, set.scanMappedVolumes(true, avoid));
    EXPECT_EQ(-1, set.prepareMappedVolumes(false));
    EXPECT_EQ(-1, set.mountMappedVolumes());
    EXPECT_EQ(-1, set.prepareUnmountMappedVolumes(0));
    EXPECT_EQ(-1, set.unmountMappedVolumes(false));
    EXPECT_EQ(-1, set.exportMappedVolumes());
    EXPECT_EQ(-1, set.removeMappedVolumes());
    EXPECT_TRUE(vds.calls.empty());

    ASSERT_EQ(0, set.saveAsLogicalVolumeXml());
    std::string text;
    set.getLogicalVolumeXml(text);
    // Cutting off the opening root tag leaves text that starts at the first logicalVolume, the
    // element whose volName is wanted.
    EXPECT_EQ("uuid-of:/a", attr(inner(text).substr(std::string("<logicalVolumes>").size()), "volName"))
        << "the live volumes are described";

    auto active = staging("T", {disk("d1", "6D0C4E2A")});
    set.addStagingVolume(active);
    // The key equals the LUN of the new disk, so the scan can resolve it, and the name c2t1d0 is
    // stored in the volume's own disk details.
    vds.devices["6D0C4E2A"] = "c2t1d0";
    ASSERT_EQ(0, set.scanMappedVolumes(true, avoid));
    EXPECT_EQ(1u, vds.callsOf("scanLuns").size()) << "the backup staging volume's own scan";
    EXPECT_EQ("c2t1d0", active->getVolumeDetails().getStagingDisks()[0].getDiskName());
}

// The second save reuses the text of the first, which the single recorded description shows.
TEST_F(VolumeSetTest, SetLogicalVolumesAreBuiltOnceWhileStagingIsActive)
{
    BackupVolumeSet set;
    auto s = staging("S", {disk("d1", "L1")});
    s->setVolUuid("/dev/s");
    set.addStagingVolume(s);
    ASSERT_EQ(0, set.saveAsLogicalVolumeXml());
    ASSERT_EQ(0, set.saveAsLogicalVolumeXml());
    EXPECT_EQ(1u, vds.callsOf("getFsMetadata").size());
    std::string text;
    set.getLogicalVolumeXml(text);
    EXPECT_NE(std::string::npos, text.find("volName=\"/dev/s\""));
}

// A production volume the device manager could not describe (its LUN unreadable, say)
// leaves the set without what a restore needs: the save fails, nothing half-written is
// kept, and the next save asks the device manager again.
TEST_F(VolumeSetTest, SetLogicalVolumesFailForAProductionVolumeLeftUndescribed)
{
    BackupVolumeSet set;
    auto s = staging("S", {disk("d1", "L1")});
    s->setVolUuid("/dev/s");
    set.addStagingVolume(s);
    vds.firstStageOnFailure = true;
    // The device fails every description until the last save.
    vds.answer("getFsMetadata", std::vector<int>(20, 5399));
    set.getLiveVolGroup()->initialize(liveEntities({"/a"}));
    // Counted after initialization, so that a higher count later can only come from the save
    // asking again.
    const size_t asked = vds.callsOf("getFsMetadata").size();
    EXPECT_EQ(5055, set.saveAsLogicalVolumeXml());
    EXPECT_LT(asked, vds.callsOf("getFsMetadata").size()) << "a failed description is asked for again";
    std::string doc;
    ASSERT_EQ(0, set.getLiveVolumeGroupMetadata(doc));
    EXPECT_EQ(std::string::npos, doc.find("logicalVolume")) << doc;
    // Uses up the remaining failures. The loop ends only because each failed save asks the device
    // again; a save that remembered its failure would spin here forever.
    while (vds.callsOf("getFsMetadata").size() < 20)
        set.saveAsLogicalVolumeXml();
    ASSERT_EQ(0, set.saveAsLogicalVolumeXml());
    ASSERT_EQ(0, set.getLiveVolumeGroupMetadata(doc));
    EXPECT_NE(std::string::npos, doc.find("volName=\"uuid-of:/a\"")) << doc;
}

// The staging files are saved before the failure is queued, so the 2 hits the live volume. Its
// failure comes before any staging file is handed over, and those files stay with the set for the
// next call.
TEST_F(VolumeSetTest, SetConfigFilesStopAtALiveFailure)
{
    BackupVolumeSet set;
    set.addStagingVolume(staging("S", {disk("d1", "L1")}));
    set.getLiveVolGroup()->initialize(liveEntities({"/a"}));
    ASSERT_EQ(0, set.saveStagingVolumeConfigFiles());
    std::multimap<std::string, FILE*> files;
    vds.answer("getVolumeConfigFiles", {2});
    EXPECT_EQ(5053, set.getVolumeConfigFiles(files));
    EXPECT_TRUE(files.empty());
    ASSERT_EQ(0, set.getVolumeConfigFiles(files));
    EXPECT_EQ(2u, files.size()) << "the live file and the staging file saved earlier";
    closeAll(files);
}

// The live group can be filled from the entities attached to the staging volumes. T has no disks,
// yet its entity contributes a live volume all the same.
TEST_F(VolumeSetTest, LiveVolumesComeFromTheStagingVolumesEntities)
{
    BackupVolumeSet set;
    auto entities = liveEntities({"/a", "/b"});
    auto s = staging("S", {disk("d1", "L1")});
    s->addAffectedProtectableEntity(entities[0]);
    auto t = staging("T");
    t->addAffectedProtectableEntity(entities[1]);
    set.addStagingVolume(s);
    set.addStagingVolume(t);
    ASSERT_EQ(0, set.initializeFromStagingVolumes());
    std::vector<std::string> vols;
    set.getLiveVolumes(vols);
    EXPECT_EQ((std::vector<std::string>{"uuid-of:/a", "uuid-of:/b"}), vols);
    std::vector<LunExtent> ext;
    EXPECT_EQ(0, set.getLiveVolumeGroupExtents(ext));
    EXPECT_EQ(2u, ext.size()) << "the extents of both components";
    // Setting extents replaces those taken from the components: one is left afterwards, not three.
    set.setLiveVolumeGroupExtents({LunExtent("X", 0, 1)});
    EXPECT_EQ(0, set.getLiveVolumeGroupExtents(ext));
    EXPECT_EQ(1u, ext.size());
    EXPECT_EQ(0, set.preFreezeApplicationVolumes());
    EXPECT_EQ(2u, set.getStagingVolumeDetails().size());
}

// The uuid comes from the entity's first name argument, not from the second one, "shown". No
// device is involved, so the test does without the fixture.
TEST(VolumeSetBase, UuidComesFromTheEntityName)
{
    BackupVolumeSet set;
    set.initUuid(std::make_shared<ProtectableEntity>("app-name", "shown", "FileSystem", "", true));
    EXPECT_EQ("app-name", set.getUuid());
    set.setUuid("other");
    EXPECT_EQ("other", set.getUuid());
}

}  // namespace
