#include "framework/src/entity/Application.h"
#include "framework/src/entity/Database.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "framework/src/volumes/BackupVolumeSet.h"

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// A volume set with fixed live extents and staging records.
class FixedVolumeSet : public BackupVolumeSet {
public:
    FixedVolumeSet(std::vector<std::string> lunIds, std::vector<StagingVolumeDetails> staging)
        : lunIds_(std::move(lunIds)), staging_(std::move(staging)) {}
    int getLiveVolumeGroupExtents(std::vector<LunExtent>& out) override
    {
        // Offset 0 and length 1 are arbitrary, since the disk element shows the id and nothing
        // else of an extent.
        for (const auto& id : lunIds_)
            out.push_back(LunExtent(id, 0, 1));
        return 5;  // the code is not looked at
    }
    std::vector<StagingVolumeDetails> getStagingVolumeDetails() override { return staging_; }

private:
    std::vector<std::string> lunIds_;
    std::vector<StagingVolumeDetails> staging_;
};

// The desired size is set to twice the size, so a mix-up of the two attributes would show: size 10
// must appear as compsize 10 and compdesiredsize 20. The device name is derived from the uuid to
// tie a record's values together.
StagingVolumeDetails staging(const std::string& uuid, uint64_t size, bool multi, const std::string& index)
{
    StagingVolumeDetails s;
    s.setUuid(uuid);
    s.setDevname("/dev/dsk/" + uuid);
    s.setSize(size);
    s.setDesiredSize(size * 2);
    s.setMultiDiskSupport(multi);
    s.setIndexFile(index);
    return s;
}

class TestDatabase : public Database {
public:
    using Database::Database;
    bool isRunningArchiveMode() override { return true; }
};

// A component whose text is always empty.
class SilentLogical : public LogicalComponent {
public:
    int saveAsXml(std::string& out) override
    {
        out.clear();
        return 0;
    }
};

TEST(ApplicationXml, MinimalApplication)
{
    // The last argument, the description, is expected nowhere in this element; it belongs to the
    // entity text. With no backup targets, the disks and appcomponents children are missing
    // altogether.
    Application app("/u01", "u01", "FileSystem", "File system", "mounted");
    std::string xml = "old";
    EXPECT_EQ(0, app.saveAsXml(xml));
    EXPECT_EQ(kDecl + "<application friendlytype=\"File system\" iscustomapp=\"false\" isprotectable=\"true\" "
                      "name=\"/u01\" type=\"FileSystem\"/>",
              xml);
}

TEST(ApplicationXml, BootVolumeOnlyForFileSystems)
{
    // Both rounds set the boot flag, but the attribute is written for the FileSystem type alone.
    // The empty friendly type is left out in both.
    for (const char* type : {"FileSystem", "Oracle"}) {
        Application app("/", "/", type, "", "");
        app.setBootVolume();
        app.setPath("/");
        app.setFullPath("/dev/dsk/c0t0d0s0");
        app.setCustomApp(true);
        std::string xml;
        app.saveAsXml(xml);
        const bool fs = std::string(type) == "FileSystem";
        EXPECT_EQ(kDecl + "<application fullpath=\"/dev/dsk/c0t0d0s0\" " + (fs ? "isbootvolume=\"true\" " : "") +
                      "iscustomapp=\"true\" isprotectable=\"true\" name=\"/\" pathname=\"/\" type=\"" + type + "\"/>",
                  xml);
    }
}

TEST(ApplicationXml, DisksAndStagingComponentsOfTheBackupTargets)
{
    Application app("db", "db", "Oracle", "Oracle", "");
    // The staging records are expected in reverse: added as s1, s2, s3 over three targets, they
    // are written as s3, s2, s1. The disks keep the order in which they were first met, are
    // written in upper case and appear once, although 6d0c4e2a is in two of the sets.
    app.getBackupTargets().push_back(std::make_shared<FixedVolumeSet>(
        std::vector<std::string>{"6d0c4e2b", "6d0c4e2a"},
        std::vector<StagingVolumeDetails>{staging("s1", 10, true, ""), staging("s2", 20, false, "/idx")}));
    app.getBackupTargets().push_back(std::make_shared<FixedVolumeSet>(std::vector<std::string>{"6d0c4e2a"},
                                                                      std::vector<StagingVolumeDetails>{}));
    // With neither multi-disk support nor an index file, s3 shows the change log as its one
    // optional attribute; s1 and s2 show one of the other two each.
    StagingVolumeDetails nas = staging("s3", 30, false, "");
    nas.setNASFclFile("/fcl");
    app.getBackupTargets().push_back(
        std::make_shared<FixedVolumeSet>(std::vector<std::string>{}, std::vector<StagingVolumeDetails>{nas}));
    std::string xml;
    app.saveAsXml(xml);
    EXPECT_EQ(kDecl + "<application friendlytype=\"Oracle\" iscustomapp=\"false\" isprotectable=\"true\" name=\"db\" "
                      "type=\"Oracle\"><appcomponents>"
                      "<appcomponent compdesiredsize=\"60\" compdevname=\"/dev/dsk/s3\" compsize=\"30\" "
                      "compuuid=\"s3\" nasfilechangelog=\"/fcl\"/>"
                      "<appcomponent compdesiredsize=\"40\" compdevname=\"/dev/dsk/s2\" compsize=\"20\" "
                      "compuuid=\"s2\" indexfilelist=\"/idx\"/>"
                      "<appcomponent compdesiredsize=\"20\" compdevname=\"/dev/dsk/s1\" compsize=\"10\" "
                      "compuuid=\"s1\" supportsMultipleDisks=\"yes\"/>"
                      "</appcomponents><disks><disk uid=\"6D0C4E2B\"/><disk uid=\"6D0C4E2A\"/></disks></application>",
              xml);

    // One backup target is enough for both list elements to be written, even if it contributes
    // nothing. This differs from an application without targets, which has neither element.
    Application empty("e", "e", "FileSystem", "", "");
    empty.getBackupTargets().push_back(std::make_shared<FixedVolumeSet>(std::vector<std::string>{},
                                                                        std::vector<StagingVolumeDetails>{}));
    empty.saveAsXml(xml);
    EXPECT_NE(std::string::npos, xml.find("<appcomponents/><disks/></application>"));
}

TEST(ApplicationXml, ComponentsAndOriginalApplicationInChildOrder)
{
    Application app("db2", "db2", "Oracle", "Oracle", "");
    // The group element depends on the list having a member, not on what the member writes, so an
    // empty text still leaves an empty LogicalComponents element.
    app.addLogicalComponent(std::make_shared<SilentLogical>());
    auto pc = std::make_shared<PhysicalComponent>("p", "p", "Volume", "d", 1, 2,
                                                  std::make_shared<FilesetDesc>("/u", "*", true, true), false);
    app.addPhysicalComponent(pc);
    auto orig = std::make_shared<TestDatabase>("db1", "db1", "Oracle", "", "sys", "pw");
    orig->setVersion("11.2");
    app.setOriginalApp(orig);
    std::string xml;
    app.saveAsXml(xml);
    const size_t o = xml.find("<original-application><application"), p = xml.find("<PhysicalComponents>"),
                 l = xml.find("<LogicalComponents/>");
    // A failed find gives npos, the largest size_t, which could satisfy the order checks below by
    // accident; the positions are therefore asserted first.
    ASSERT_NE(std::string::npos, o) << xml;
    ASSERT_NE(std::string::npos, p) << xml;
    ASSERT_NE(std::string::npos, l) << xml;  // the silent component adds nothing
    EXPECT_LT(o, p);
    EXPECT_LT(p, l);
    EXPECT_NE(std::string::npos, xml.find("version=\"11.2\"/></original-application>"));

    // Removal goes by the shared pointer that was added, so the caller has to keep it.
    app.removePhysicalComponent(pc);
    EXPECT_TRUE(app.getPhysicalComponents().empty());
}

TEST(ApplicationEntity, BackupItemNamesTheEntity)
{
    Application app("own", "Display", "FileSystem", "", "desc");
    app.setPath("/own");
    app.setIndex("4");
    EXPECT_EQ(kDecl + "<entity entityDescription=\"desc\" entityDisplayName=\"Display\" entityIndex=\"4\" "
                      "entityName=\"own\" entityPath=\"/own\" entityType=\"FileSystem\"/>",
              app.getEntityXml());
    // The item's name, path and type take the place of the application's own in the entity text,
    // while description and display name stay. The item sets no index, and the application's index
    // 4 disappears instead of being kept beside a foreign name.
    BackupItem item;
    item.setName("fromjob");
    item.setPath("/job");
    item.setType("NFS");
    app.setBackupItem(item);
    EXPECT_EQ(kDecl + "<entity entityDescription=\"desc\" entityDisplayName=\"Display\" entityName=\"fromjob\" "
                      "entityPath=\"/job\" entityType=\"NFS\"/>",
              app.getEntityXml());
}

TEST(ApplicationEntity, ListsScriptsAndFlags)
{
    Application app;
    EXPECT_TRUE(app.isProtectable());
    // Affected volumes drop both empty texts and repeats: four calls leave two entries in order of
    // arrival. Child components below drop repeats too but accept an empty text, so "", "c", ""
    // leaves "" and "c".
    app.addAffectedVolume("");
    app.addAffectedVolume("/u01");
    app.addAffectedVolume("/u01");
    app.addAffectedVolume("/u02");
    EXPECT_EQ((std::list<std::string>{"/u01", "/u02"}), app.getAffectedVolumes());
    app.addChldComp("");
    app.addChldComp("c");
    app.addChldComp("");
    EXPECT_EQ((std::list<std::string>{"", "c"}), app.getChldComp());

    EXPECT_EQ("", app.getScript("init"));
    // An unknown script has the timeout -1 and an empty name, so a caller can ask without first
    // checking whether the script was set.
    EXPECT_EQ(-1, app.getScriptTimeout("init"));
    app.setScript("init", "a.sh");
    // A second value for the same script replaces the first: 30 is overwritten by 60.
    app.setScriptTimeout("init", 30);
    app.setScriptTimeout("init", 60);
    EXPECT_EQ("a.sh", app.getScript("init"));
    EXPECT_EQ(60, app.getScriptTimeout("init"));

    EXPECT_FALSE(app.isVM());
    EXPECT_FALSE(app.isGenericLvmApp());
    EXPECT_TRUE(app.getVMDisks(true).empty());
    EXPECT_EQ("", app.getLvmGuid());
    // Loading reports success but takes nothing from the text, as the still empty name shows.
    EXPECT_EQ(0, app.loadFromXml("<application name=\"x\"/>"));
    EXPECT_EQ("", app.getName());

    auto member = std::make_shared<Application>();
    app.addMemberApplication(member);
    // Members are compared by pointer, not by content: an equally empty but different application
    // removes nothing.
    app.removeMemberApplication(std::make_shared<Application>());
    EXPECT_EQ(1u, app.getMemberApplications().size());
    app.removeMemberApplication(member);
    EXPECT_TRUE(app.getMemberApplications().empty());
}

TEST(ApplicationEntity, DeviceBlobWritesNothing)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(nullptr, f);
    Application fs("a", "a", "FileSystem", "", "");
    // The type decides the result, 0 for a file system and -1 for the Hyper-V writer, but neither
    // call may write a byte. The position is checked once after both, so it covers them together.
    EXPECT_EQ(0, fs.generateDeviceBlob(f));
    Application vm("b", "b", "Microsoft Hyper-V VSS Writer", "", "");
    EXPECT_EQ(-1, vm.generateDeviceBlob(f));
    EXPECT_EQ(0, std::ftell(f));
    std::fclose(f);
}

TEST(DatabaseXml, VersionLogModeAndNoCredentials)
{
    // isRunningArchiveMode returns true for this class, yet no logmode is expected: the attribute
    // comes from the text given to setLogMode further down.
    TestDatabase db("orcl", "orcl", "Oracle", "prod", "scott", "tiger-secret");
    std::string xml;
    EXPECT_EQ(0, db.saveAsXml(xml));
    EXPECT_EQ(kDecl + "<application friendlytype=\"Oracle\" iscustomapp=\"false\" isprotectable=\"true\" "
                      "name=\"orcl\" type=\"Oracle\"/>",
              xml);
    db.setVersion("19.0.0");
    db.setLogMode("ARCHIVELOG");
    db.setPath("/u01/app");
    db.saveAsXml(xml);
    EXPECT_EQ(kDecl + "<application friendlytype=\"Oracle\" iscustomapp=\"false\" isprotectable=\"true\" "
                      "logmode=\"ARCHIVELOG\" name=\"orcl\" pathname=\"/u01/app\" type=\"Oracle\" version=\"19.0.0\"/>",
              xml);
    // The credentials must stay out of texts that leave the object; getCredentials hands them back
    // unchanged.
    EXPECT_EQ(std::string::npos, xml.find("scott"));
    EXPECT_EQ(std::string::npos, xml.find("tiger-secret"));
    EXPECT_EQ(std::string::npos, db.getEntityXml().find("tiger-secret"));
    std::string u, p;
    db.getCredentials(u, p);
    EXPECT_EQ("scott", u);
    EXPECT_EQ("tiger-secret", p);
    EXPECT_EQ(0, db.loadFromXml(xml));
}

TEST(ClusterRecords, HostedApplicationCopiesItsNodes)
{
    Cluster::HostedApplication a;
    a.applicationName = "db";
    a.nodes.push_back({"n1", ClusterNode::ACTIVE, "10.0.0.1", "node"});
    Cluster::HostedApplication b = a;
    // The node list is held by value, so changing or extending the copy must not reach the
    // original; a list shared by pointer would fail the checks on a.
    b.nodes.front().state = ClusterNode::FAILED;
    b.nodes.push_back({"n2", ClusterNode::FAILOVER, "10.0.0.2", "node"});
    EXPECT_EQ(1u, a.nodes.size());
    EXPECT_EQ(ClusterNode::ACTIVE, a.nodes.front().state);
    EXPECT_EQ(2u, b.nodes.size());
}

}  // namespace
