#include "framework/src/entity/ManagedEntity.h"

#include <gtest/gtest.h>

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

TEST(ManagedEntityXml, WritesOnlyTheFieldsThatAreSetInNameOrder)
{
    ManagedEntity bare;
    bare.setName("/u01");
    bare.setType("FileSystem");
    EXPECT_EQ(kDecl + "<entity entityName=\"/u01\" entityType=\"FileSystem\"/>", bare.getEntityXml());

    ManagedEntity full("db1", "DB one", "Oracle", "prod <db>", "/u01/db1");
    full.setIndex("3");
    EXPECT_EQ(kDecl + "<entity entityDescription=\"prod &lt;db&gt;\" entityDisplayName=\"DB one\" entityIndex=\"3\" "
                      "entityName=\"db1\" entityPath=\"/u01/db1\" entityType=\"Oracle\"/>",
              full.getEntityXml());

    // Round trip through the text form.
    ManagedEntity back(full.getEntityXml());
    EXPECT_EQ("db1", back.getName());
    EXPECT_EQ("DB one", back.getDisplayName());
    EXPECT_EQ("Oracle", back.getType());
    EXPECT_EQ("prod <db>", back.getDescription());
    EXPECT_EQ("/u01/db1", back.getPath());
    EXPECT_EQ("", back.getIndex());  // the index is not read back
}

TEST(ManagedEntityXml, LoadedTextKeepsItsElementAndExtraContent)
{
    ManagedEntity e;
    ASSERT_EQ(0, e.loadEntityFromXml("<protectable entityName=\"a\" entityType=\"T\" entityIndex=\"9\" "
                                     "entityDisplayName=\"old\" extra=\"x\"><child k=\"v\"/></protectable>"));
    EXPECT_EQ("", e.getIndex());
    e.setDisplayName("");
    e.setDescription("d");
    // Display name now empty: its attribute goes, though the loaded text had one; so
    // does the index, which was never set.
    EXPECT_EQ(kDecl + "<protectable entityDescription=\"d\" entityName=\"a\" entityType=\"T\" extra=\"x\">"
                      "<child k=\"v\"/></protectable>",
              e.getEntityXml());
}

TEST(ManagedEntityXml, LoadReplacesIdentityAndKeepsDescriptionWhenAbsent)
{
    ManagedEntity e("n", "display", "t", "desc", "/p");
    ASSERT_EQ(0, e.loadEntityFromXml("<entity entityName=\"n2\" entityType=\"t2\"/>"));
    EXPECT_EQ("n2", e.getName());
    EXPECT_EQ("t2", e.getType());
    EXPECT_EQ("", e.getDisplayName());
    EXPECT_EQ("", e.getPath());
    EXPECT_EQ("desc", e.getDescription());
}

TEST(ManagedEntityXml, UnusableTextsChangeNothing)
{
    for (const char* text : {"", "<entity entityName=\"x\"/>", "<entity entityType=\"T\"/>", "not xml", "<a><b>"}) {
        ManagedEntity e;
        ASSERT_EQ(0, e.loadEntityFromXml("<entity entityName=\"keep\" entityType=\"K\" extra=\"1\"/>"));
        EXPECT_EQ(-1, e.loadEntityFromXml(text)) << text;
        EXPECT_EQ("keep", e.getName()) << text;
        EXPECT_EQ("K", e.getType()) << text;
        EXPECT_NE(std::string::npos, e.getEntityXml().find("extra=\"1\"")) << text;  // saved text kept
    }
    ManagedEntity fromBad("garbage");
    EXPECT_EQ("", fromBad.getName());
    EXPECT_EQ(kDecl + "<entity/>", fromBad.getEntityXml());
}

TEST(ManagedEntity, IsSameByType)
{
    struct Case {
        const char* type;
        const char* name;
        const char* path;
        const char* askType;
        bool same;
    } cases[] = {
        {"FileSystem", "n", "/a", "Oracle", false},
        {"FileSystem", "n", "/b", "FileSystem", true},
        {"FileSystem", "m", "/a", "FileSystem", false},
        {"SqlServerWriter", "n", "/b", "SqlServerWriter", false},
        {"SqlServerWriter", "n", "/a", "SqlServerWriter", true},
        {"Microsoft Hyper-V VSS Writer", "other", "/a", "Microsoft Hyper-V VSS Writer", true},
        {"Microsoft Hyper-V VSS Writer", "n", "/b", "Microsoft Hyper-V VSS Writer", false},
    };
    for (const auto& c : cases) {
        ManagedEntity e("n", "", c.type, "", "/a");
        EXPECT_EQ(c.same, e.isSame(c.name, c.path, c.askType)) << c.type << " " << c.name << " " << c.path;
    }
}

TEST(ProtectableEntity, FlagAndCompletionTime)
{
    EXPECT_TRUE(ProtectableEntity().isProtectable());
    EXPECT_FALSE(ProtectableEntity("n", "d", "t", "x", false).isProtectable());
    ProtectableEntity p;
    ACE_Time_Value t;
    p.getBackupCompletionTime(t);
    EXPECT_EQ(ACE_Time_Value::zero, t);
    p.setBackupCompletionTime(ACE_Time_Value(1700000000, 5));
    p.getBackupCompletionTime(t);
    EXPECT_EQ(ACE_Time_Value(1700000000, 5), t);
}

}  // namespace
