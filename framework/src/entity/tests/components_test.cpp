/*
 * Runs physical and logical components and their file sets against a fake storage manager, and
 * checks the XML they write and load. The fixture registers the fake before a test body and
 * withdraws it afterwards, because components find the manager through a process-wide pointer.
 * Initialisation tests set the fake's result codes and then read its call log, which shows which
 * queries ran and in what order. The XML tests save a component, load the text into another one
 * and pin down what survives the trip: names, sizes and file sets do, while extents, flags and
 * nested groups do not.
 */
#include "framework/src/entity/Component.h"

#include <gtest/gtest.h>

#include "framework/src/vdsmanager/DefaultVdsManager.h"

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// A storage manager whose three volume queries answer from fields; each failure code
// is returned by its query when not 0.
class FakeVds : public DefaultVdsManager {
public:
    int findVolumeUuid(const std::string& path, std::string& uuid, bool forceoob) override
    {
        // The log entry carries a suffix when the flag is set, which lets a test see that the
        // component passed its own setting on.
        calls.push_back("uuid " + path + (forceoob ? " oob" : ""));
        // The output is filled on success alone, as in the other two queries, so a component
        // cannot pick up a value from a failed call.
        if (uuidRc == 0)
            uuid = "vol-" + path;
        return uuidRc;
    }
    int computeSize(const std::string& path, uint64_t* cap, uint64_t* free, bool) override
    {
        calls.push_back("size " + path);
        if (sizeRc == 0) {
            *cap = 1000;
            *free = 400;
        }
        return sizeRc;
    }
    int findLunExtents(const std::string& path, std::vector<LunExtent>& ext, std::vector<LunDesc>&, bool) override
    {
        calls.push_back("extents " + path);
        if (extentsRc == 0)
            ext.push_back(LunExtent("6d0c4e2a", 0, 1000));
        return extentsRc;
    }
    int uuidRc = 0, sizeRc = 0, extentsRc = 0;
    std::vector<std::string> calls;
};

class ComponentTest : public ::testing::Test {
protected:
    void SetUp() override { setVdsManager(&vds_); }
    void TearDown() override { setVdsManager(nullptr); }
    // Being a member, the fake outlives the test body and is still there when TearDown withdraws
    // the pointer to it.
    FakeVds vds_;
};

std::shared_ptr<PhysicalComponent> physical(const std::string& name, const std::string& path, bool oob = false)
{
    // Both sizes start at 0, so the 1000 and 400 seen after initialize must have come from the
    // storage manager.
    return std::make_shared<PhysicalComponent>(name, name, "Volume", "vol " + name, 0, 0,
                                               std::make_shared<FilesetDesc>(path, "*", true, true), oob);
}

TEST_F(ComponentTest, InitializeQueriesInOrderAndOnlyOnce)
{
    auto pc = physical("p", "/u01", true);
    EXPECT_EQ(0, pc->initialize());
    EXPECT_TRUE(pc->isInitialized());
    EXPECT_EQ("vol-/u01", pc->getVolumeUuid());
    EXPECT_EQ(1000u, pc->getTotalSize());
    EXPECT_EQ(400u, pc->getFreeSpace());
    ASSERT_EQ(1u, pc->getLunExtents().size());
    EXPECT_EQ((std::vector<std::string>{"uuid /u01 oob", "size /u01", "extents /u01"}), vds_.calls);
    // A repeated call on an initialised component succeeds without asking again: the log stays at
    // three entries.
    EXPECT_EQ(0, pc->initialize());
    EXPECT_EQ(3u, vds_.calls.size());
}

TEST_F(ComponentTest, InitializeFailuresStopTheChainAndCanBeRetried)
{
    struct Case {
        int uuidRc, sizeRc, extentsRc, expect;
        size_t calls;
    } cases[] = {{-1, 0, 0, 5043, 1}, {0, 5, 0, 5, 2}, {0, 0, -1, 5043, 3}, {0, 0, 7, 7, 3}};
    for (const auto& c : cases) {
        vds_.calls.clear();
        vds_.uuidRc = c.uuidRc;
        vds_.sizeRc = c.sizeRc;
        vds_.extentsRc = c.extentsRc;
        auto pc = physical("p", "/u02");
        EXPECT_EQ(c.expect, pc->initialize()) << c.calls;
        EXPECT_FALSE(pc->isInitialized());
        EXPECT_EQ(c.calls, vds_.calls.size());
        // The same object is tried again once the queries work, so a failure must leave nothing
        // behind that would block a later attempt.
        vds_.uuidRc = vds_.sizeRc = vds_.extentsRc = 0;
        EXPECT_EQ(0, pc->initialize());
        EXPECT_TRUE(pc->isInitialized());
    }

    vds_.calls.clear();
    PhysicalComponent noFileset;
    // Without a file set there is no path to ask about, so the call fails before the first query.
    EXPECT_EQ(-1, noFileset.initialize());
    EXPECT_TRUE(vds_.calls.empty());
}

TEST_F(ComponentTest, InitFallsBackToOneVirtualExtent)
{
    // The extent query fails, and init replaces its result with a single extent from 0 over the
    // 4096 given, with the id in upper case. The path comes from the file set, not from the first
    // argument, and also serves as the volume uuid, so no uuid query is logged.
    vds_.extentsRc = 5;
    auto pc = physical("p", "/u03");
    EXPECT_EQ(0, pc->init("/ignored", "6d0c4e2lv", 4096));
    EXPECT_TRUE(pc->isInitialized());
    EXPECT_EQ("/u03", pc->getVolumeUuid());
    ASSERT_EQ(1u, pc->getLunExtents().size());
    const LunExtent& e = pc->getLunExtents()[0];
    EXPECT_EQ("6D0C4E2LV", e.getUuid());
    EXPECT_EQ(0u, e.startOffset());
    EXPECT_EQ(4096u, e.length());
    // The component already counts as initialised, so the new id and length are ignored and no
    // second extent is added.
    EXPECT_EQ(0, pc->init("/ignored", "x", 1));
    EXPECT_EQ(1u, pc->getLunExtents().size());
    EXPECT_EQ((std::vector<std::string>{"extents /u03"}), vds_.calls);
}

TEST_F(ComponentTest, PhysicalComponentXmlAndItsRoundTrip)
{
    auto fs = std::make_shared<FilesetDesc>("/u01/data", "*.dbf", false, true);
    fs->setMntSpec("/dev/dsk/c1t0d0s0");
    fs->setMountPoint("/u01");
    fs->setSize(77);
    PhysicalComponent pc("data", "Data", "Volume", "data files", 100, 40, fs, false);
    // The extents are written last to first: a1 is added ahead of b2, but B2 comes first in the
    // text.
    pc.getLunExtents().push_back(LunExtent("a1", 0, 10));
    pc.getLunExtents().push_back(LunExtent("b2", 10, 20));
    std::string xml;
    EXPECT_EQ(0, pc.saveAsXml(xml));
    EXPECT_EQ(kDecl + "<PhysicalComponent description=\"data files\" freespace=\"40\" name=\"data\" "
                      "totalsize=\"100\" type=\"Volume\"><LunExtents>"
                      "<LunExtent length=\"20\" startOffset=\"10\" uuid=\"B2\"/>"
                      "<LunExtent length=\"10\" startOffset=\"0\" uuid=\"A1\"/></LunExtents>"
                      "<FilesetDesc fullpath=\"/u01/data\" mntspec=\"/dev/dsk/c1t0d0s0\" mountpoint=\"/u01\" "
                      "recursive=\"false\" size=\"77\" spec=\"*.dbf\" wholepartition=\"true\"/>"
                      "</PhysicalComponent>",
              xml);

    PhysicalComponent back;
    ASSERT_EQ(0, back.loadFromXml(xml));
    EXPECT_EQ("data", back.getName());
    EXPECT_EQ("Volume", back.getType());
    EXPECT_EQ("data files", back.getDescription());
    EXPECT_EQ(100u, back.getTotalSize());
    EXPECT_EQ(40u, back.getFreeSpace());
    ASSERT_TRUE(back.getFilesetDesc());
    EXPECT_EQ("/u01/data", back.getFilesetDesc()->getPath());
    EXPECT_EQ("*.dbf", back.getFilesetDesc()->getSpec());
    EXPECT_EQ("/dev/dsk/c1t0d0s0", back.getFilesetDesc()->getMntSpec());
    EXPECT_EQ("/u01", back.getFilesetDesc()->getMountPoint());
    EXPECT_EQ(77u, back.getFilesetDesc()->getSize());
    EXPECT_TRUE(back.getFilesetDesc()->isRecursive());  // the flags are not read back
    // Extents, volume uuid and the initialised state are not restored, so a loaded component still
    // has to be initialised before its extents can be used.
    EXPECT_TRUE(back.getLunExtents().empty());
    EXPECT_EQ("", back.getVolumeUuid());
    EXPECT_FALSE(back.isInitialized());
}

TEST_F(ComponentTest, EmptyTextsAreLeftOutAndStillLoadBack)
{
    // Empty texts are omitted, but sizes and flags are written even when 0. The loader insists on
    // the sizes, so leaving out a 0 would make the element unreadable.
    PhysicalComponent pc("", "", "", "", 0, 0, std::make_shared<FilesetDesc>("", "", true, true), false);
    std::string xml;
    pc.saveAsXml(xml);
    EXPECT_EQ(kDecl + "<PhysicalComponent freespace=\"0\" totalsize=\"0\"><FilesetDesc recursive=\"true\" "
                      "size=\"0\" wholepartition=\"true\"/></PhysicalComponent>",
              xml);
    // An attribute that is absent from the text clears the old value, so "old" and "oldtype" must
    // not survive. The null file set is replaced by one created while loading.
    PhysicalComponent back("old", "", "oldtype", "", 1, 1, nullptr, false);
    ASSERT_EQ(0, back.loadFromXml(xml));
    EXPECT_EQ("", back.getName());
    EXPECT_EQ("", back.getType());
    EXPECT_EQ("", back.getFilesetDesc()->getPath());
    EXPECT_EQ("", back.getFilesetDesc()->getSpec());

    LogicalComponent lc("", "", "", "", 5, 6);
    // With no children neither group element is written, and the loader accepts that.
    lc.saveAsXml(xml);
    EXPECT_EQ(kDecl + "<LogicalComponent freespace=\"6\" totalsize=\"5\"/>", xml);
    LogicalComponent lback;
    EXPECT_EQ(0, lback.loadFromXml(xml));
    EXPECT_EQ(5u, lback.getTotalSize());
}

TEST_F(ComponentTest, LogicalComponentTreeXmlAndLoad)
{
    auto nested = std::make_shared<LogicalComponent>("vg", "vg", "VG", "group", 1, 2);
    LogicalComponent lc("app", "App", "Group", "top", 0x10, 8);
    lc.addLogicalComponent(nested);
    // Physical components are written last to first, so p2 precedes p1. Loading keeps the order of
    // the text, so one save and load turns the list round and p2 becomes the front.
    lc.addPhysicalComponent(physical("p1", "/a"));
    lc.addPhysicalComponent(physical("p2", "/b"));
    std::string xml;
    EXPECT_EQ(0, lc.saveAsXml(xml));
    const size_t phys = xml.find("<PhysicalComponents>"), logical = xml.find("<LogicalComponents>");
    ASSERT_NE(std::string::npos, phys);
    ASSERT_NE(std::string::npos, logical);
    EXPECT_LT(phys, logical);
    EXPECT_LT(xml.find("name=\"p2\""), xml.find("name=\"p1\""));
    EXPECT_NE(std::string::npos, xml.find("<LogicalComponent description=\"group\" freespace=\"2\" name=\"vg\""));

    LogicalComponent back;
    ASSERT_EQ(0, back.loadFromXml(xml));
    EXPECT_EQ("app", back.getName());
    EXPECT_EQ("top", back.getDescription());
    EXPECT_EQ(16u, back.getTotalSize());
    ASSERT_EQ(2u, back.getPhysicalComponents().size());
    EXPECT_EQ("p2", back.getPhysicalComponents().front()->getName());
    EXPECT_TRUE(back.getLogicalComponents().empty());  // nested groups are not read back

    lc.removePhysicalComponent(physical("p1", "/a"));  // another object: nothing removed
    EXPECT_EQ(2u, lc.getPhysicalComponents().size());
    // The original list was not reordered by saving: its front is still p1, so p2 is what remains.
    lc.removePhysicalComponent(lc.getPhysicalComponents().front());
    ASSERT_EQ(1u, lc.getPhysicalComponents().size());
    EXPECT_EQ("p2", lc.getPhysicalComponents().front()->getName());
    lc.removeLogicalComponent(nested);
    EXPECT_TRUE(lc.getLogicalComponents().empty());
}

TEST_F(ComponentTest, LoaderResults)
{
    struct Case {
        const char* xml;
        int logical;
        int physical;
    } cases[] = {
        {"<LogicalComponent totalsize=\"0x10\" freespace=\"010\"/>", 0, -22},
        {"<LogicalComponent totalsize=\"1\" freespace=\"1\"><LogicalComponents/></LogicalComponent>", -1, -22},
        {"<LogicalComponent totalsize=\"1\"/>", -22, -22},
        {"<PhysicalComponent totalsize=\"1\" freespace=\"1\"/>", -22, -22},
        {"<PhysicalComponent totalsize=\"1\" freespace=\"1\"><LunExtents/></PhysicalComponent>", -22, -1},
        {"<PhysicalComponent freespace=\"1\"><FilesetDesc/></PhysicalComponent>", -22, -22},
        {"<PhysicalComponent totalsize=\"1\" freespace=\"1\"><FilesetDesc/></PhysicalComponent>", -22, 0},
        {"", -22, -22},
        {"not xml", -22, -22},
    };
    for (const auto& c : cases) {
        // Fresh objects are used for each row, so no value loaded by one row can influence the
        // next.
        LogicalComponent lc;
        PhysicalComponent pc;
        EXPECT_EQ(c.logical, lc.loadFromXml(c.xml)) << c.xml;
        EXPECT_EQ(c.physical, pc.loadFromXml(c.xml)) << c.xml;
    }
    LogicalComponent lc;
    // Sizes are read with the base taken from their prefix: 0x10 is 16, and 010 is octal and gives
    // 8.
    lc.loadFromXml(cases[0].xml);
    EXPECT_EQ(16u, lc.getTotalSize());
    EXPECT_EQ(8u, lc.getFreeSpace());
}

TEST(FilesetDesc, LoadKeepsFlagsAndAppliesOptionalFields)
{
    FilesetDesc f;
    EXPECT_EQ("*", f.getSpec());
    // The flags in the text are ignored, so both stay true, while the size 0x20 is read as 32. The
    // mount point is optional and stays empty when absent.
    EXPECT_EQ(0, f.loadFromXml("<FilesetDesc fullpath=\"/x\" spec=\"*\" recursive=\"false\" wholepartition=\"false\" "
                               "size=\"0x20\"/>"));
    EXPECT_TRUE(f.isRecursive());
    EXPECT_TRUE(f.useWholePartition());
    EXPECT_EQ(32u, f.getSize());
    EXPECT_EQ("", f.getMountPoint());
    EXPECT_EQ(-22, f.loadFromXml("<Fileset fullpath=\"/x\"/>"));
    std::string p, s;
    // The path is still /x after the load above that was refused for its root name, so a failed
    // load does not wipe earlier values.
    f.getAttributes(p, s, false, false);
    EXPECT_EQ("/x", p);
    EXPECT_EQ("*", s);
}

}  // namespace
