// The Oracle instance entity: protectability, login records, entity XML, member
// records and the query-name table.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "providers/oracle/OracleInstInfo.h"
#include "providers/oracle/OracleInstance.h"
#include "providers/oracle/OracleQueryRepository.h"
#include "qrn/common/config/XmlCommand.h"

TEST(OracleInstanceProtect, VersionBannerRule)
{
    const struct {
        const char* version;
        bool protectable;
        int major;
    } cases[] = {
        {"Oracle Database 19c Enterprise Edition Release 19.0.0.0.0", true, 19},
        {"Release 11.2.0.4.0", true, 11},
        {"11.2.0.4.0", false, 0},
        {"no dot at all", false, 0},
        {"Rel 9.2.0", false, 9},
        {"abc.1", false, 0},
        {".1", false, 0},
    };
    for (const auto& c : cases) {
        OracleInstance db("PROD");
        db.setVersion(c.version);
        EXPECT_EQ(c.protectable, db.isProtectable()) << c.version;
        EXPECT_EQ(c.major, OracleInstance::majorVersionOf(c.version)) << c.version;
    }
    OracleInstance db("PROD");
    db.setLogMode("archivelog");
    EXPECT_FALSE(db.isRunningArchiveMode());
    db.setLogMode("ARCHIVELOG");
    EXPECT_TRUE(db.isRunningArchiveMode());
    db.setDatabaseRole("physical standby");
    db.setOpenMode("READ ONLY WITH APPLY");
    EXPECT_TRUE(db.isActiveStandby());
    db.setOpenMode("mounted");
    EXPECT_TRUE(db.isNoneActiveStandby());
}

TEST(OracleInstanceLogin, Records)
{
    struct Case {
        const char* what;
        bool osAuth;
        const char *role, *service, *instance, *local, *primary, *listener;
        bool useLocal, usePrimary;
        const char* record;
    };
    const Case cases[] = {
        {"os auth ignores user, role and service", true, "sysbackup", "svc", "PROD1", "", "", "", false, false,
         "\"/ as sysdba|/u01/h|PROD|PROD1|os|\""},
        {"db user with default role", false, "", "svc", "PROD1", "", "", "L1", false, false,
         "\"scott/xxx@svc as sysdba|/u01/h|PROD|PROD1|db|L1\""},
        {"db user with role, instance as service", false, "sysbackup", "", "PROD1", "", "", "", false, false,
         "\"scott/xxx@PROD1 as sysbackup|/u01/h|PROD|PROD1|db|\""},
        {"entity name as service and instance", false, "", "", "", "", "", "", false, false,
         "\"scott/xxx@PROD as sysdba|/u01/h|PROD|PROD|db|\""},
        {"primary node from an os login drops the empty role", true, "", "svc", "PROD1", "", "prim", "", false, true,
         "\"scott/xxx@prim|/u01/h|PROD|PROD1|db|\""},
        {"primary node from a db login keeps it", false, "", "svc", "PROD1", "", "prim", "", false, true,
         "\"scott/xxx@prim as sysdba|/u01/h|PROD|PROD1|db|\""},
        {"empty local service falls through to primary", false, "", "svc", "PROD1", "", "prim", "", true, true,
         "\"scott/xxx@prim as sysdba|/u01/h|PROD|PROD1|db|\""},
        {"local service first", false, "", "svc", "PROD1", "loc", "prim", "", true, true,
         "\"scott/xxx@loc as sysdba|/u01/h|PROD|PROD1|db|\""},
        {"empty local service, no primary: service", false, "", "svc", "PROD1", "", "", "", true, false,
         "\"scott/xxx@svc as sysdba|/u01/h|PROD|PROD1|db|\""},
    };
    for (const auto& c : cases) {
        OracleInstance db("PROD", "scott", "tiger");
        db.setOSAuth(c.osAuth);
        db.setUserRole(c.role);
        db.setServiceName(c.service);
        db.setInstanceName(c.instance);
        db.setLocalService(c.local);
        db.setPrimaryNodeServiceName(c.primary);
        db.setNamedListener(c.listener);
        db.setOracleHome("/u01/h");
        const std::string record = db.getLoginString(false, c.useLocal, c.usePrimary);
        EXPECT_EQ(c.record, record) << c.what;
        EXPECT_EQ(std::string::npos, record.find("tiger")) << c.what;
    }
}

namespace {

std::unique_ptr<XmlCommand> xmlOf(OracleInstance& db)
{
    std::string xml;
    EXPECT_EQ(0, db.saveAsXml(xml));
    return std::unique_ptr<XmlCommand>(XmlCommand::deserialize(xml));
}

std::vector<std::string> childNames(XmlCommand* e)
{
    std::vector<std::string> names;
    for (XmlCommand* c = e ? e->children : nullptr; c; c = c->next)
        names.push_back(c->name);
    return names;
}

std::string attr(const XmlCommand::AttrMap& a, const std::string& key)
{
    auto it = a.find(key);
    return it == a.end() ? "<missing " + key + ">" : it->second;
}

}  // namespace

TEST(OracleInstanceXml, AttributesAndChildren)
{
    OracleInstance db("PROD");
    db.setVersion("Release 19.0.0.0.0");
    db.setLogMode("ARCHIVELOG");
    db.setTotalCurrentSize(1000);
    db.setFreeSize(300);
    db.setTotalMaxSize(5000);
    db.setOracleHome("/u01/h");
    db.setInstanceTZ("US/Pacific");
    auto root = xmlOf(db);
    ASSERT_TRUE(root);
    const auto& a = root->getAttributes();
    EXPECT_EQ("true", attr(a, "archiveLodMode"));
    EXPECT_EQ("-1", attr(a, "incarnation"));
    EXPECT_EQ("700", attr(a, "Application-size"));
    EXPECT_EQ("1000", attr(a, "Application-Allocated-Size"));
    EXPECT_EQ("5000", attr(a, "Application-Reserved-size"));
    EXPECT_EQ("/u01/h", attr(a, "ORACLE_HOME"));
    // Never set, so empty; the serializer leaves empty attributes out.
    EXPECT_EQ(0u, a.count("db_name"));
    EXPECT_EQ(0u, a.count("db_unique_name"));
    EXPECT_EQ("US/Pacific", attr(a, "DBTimeZone"));
    EXPECT_EQ("false", attr(a, "isclustered"));
    EXPECT_EQ(0u, a.count("powerfactor"));
    EXPECT_EQ("true", attr(a, "isprotectable"));
    EXPECT_EQ(std::vector<std::string>{"LogSequences"}, childNames(root.get()));

    db.setClustered(true);
    db.setASMInstance(true);
    db.addRACInstance(std::make_shared<RACInstance>("PROD1", 1, "n1", "10.0.0.1"));
    db.addRACInstance(std::make_shared<RACInstance>("", 3, "n3", "10.0.0.3"));
    db.addRACInstance(std::make_shared<RACInstance>("PROD2", 2, "n2", "10.0.0.2"));
    db.setLogSequences({std::make_shared<LogSeq>("1", "10", "20", 1, 2)});
    root = xmlOf(db);
    ASSERT_TRUE(root);
    EXPECT_EQ("11", attr(root->getAttributes(), "powerfactor"));
    EXPECT_EQ((std::vector<std::string>{"LogSequences", "RAC-Config"}), childNames(root.get()));
    XmlCommand* rac = root->findChild("RAC-Config");
    ASSERT_NE(nullptr, rac);
    std::vector<std::string> members;
    for (XmlCommand* c = rac->children; c; c = c->next)
        members.push_back(attr(c->getAttributes(), "name") + "@" + attr(c->getAttributes(), "number"));
    EXPECT_EQ((std::vector<std::string>{"PROD2@2", "PROD1@1"}), members);
    EXPECT_EQ(1u, childNames(root->findChild("LogSequences")).size());
    EXPECT_EQ(-1, db.loadFromXml("<application/>"));
}

TEST(RACInstanceRecord, XmlAndOrder)
{
    RACInstance blank;
    EXPECT_EQ(0, blank.getNumber());
    std::string xml = "untouched";
    EXPECT_EQ(0, blank.saveAsXml(xml));
    EXPECT_EQ("untouched", xml);
    RACInstance member("PROD2", 2, "node2", "10.0.0.2");
    EXPECT_EQ(0, member.saveAsXml(xml));
    std::unique_ptr<XmlCommand> e(XmlCommand::deserialize(xml));
    ASSERT_TRUE(e);
    EXPECT_EQ("instance", e->name);
    EXPECT_EQ((XmlCommand::AttrMap{{"hostip", "10.0.0.2"}, {"hostname", "node2"}, {"name", "PROD2"}, {"number", "2"}}),
              e->getAttributes());

    std::vector<std::shared_ptr<RACInstance>> list = {std::make_shared<RACInstance>("c", 3, "", ""),
                                                      std::make_shared<RACInstance>("a", 1, "", ""),
                                                      std::make_shared<RACInstance>("b", 2, "", "")};
    std::sort(list.begin(), list.end(), RACInstance::comparator);
    EXPECT_EQ("a", list[0]->getName());
    EXPECT_EQ("b", list[1]->getName());
    EXPECT_EQ("c", list[2]->getName());
}

TEST(OracleInstInfoRecord, DefaultsCopiesAndZoneMap)
{
    OracleInstInfo info;
    EXPECT_EQ("", info.getOracleHome());
    EXPECT_FALSE(info.getClusteredState());
    info.setOracleHome("/h");
    info.setInstanceName("P1");
    info.setPid("42");
    info.setClusteredState(true);
    OracleInstInfo copy(info);
    EXPECT_EQ("/h", copy.getOracleHome());
    EXPECT_EQ("P1", copy.getInstanceName());
    EXPECT_EQ("42", copy.getPid());
    EXPECT_TRUE(copy.getClusteredState());

    OracleInstanceTZMap map;
    EXPECT_EQ(0, map.init("/no/such/file"));
    EXPECT_EQ("US/Pacific", map.lookupDBTZ("US/Pacific"));
    EXPECT_EQ("", map.lookupOSTZ(""));
}

TEST(OracleQueryRepositoryTable, ExactNamesOnly)
{
    const struct {
        const char* name;
        const char* file;  // "" when absent
    } cases[] = {
        {"logmode", "checkLogMode.sql"},
        {"validatecredentials", "validateCredentials.sql"},
        {"monitorrman", "monitingRmanJob.sql"},
        {"asmDiskgroupFreeSize.sql", "asmDiskgroupFreeSize.sql"},
        {"minfirsttimebackupcount0", "minFirsttimeOnBackupcount0.sql"},
        {"LOGMODE", ""},
        {"", ""},
        {"asmDiskgroupFreeSize", ""},
    };
    for (const auto& c : cases) {
        std::string query = "unchanged";
        const int rc = OracleQueryRepository::getQueryString(c.name, query);
        EXPECT_EQ(*c.file ? 0 : -1, rc) << c.name;
        EXPECT_EQ(*c.file ? c.file : "unchanged", query) << c.name;
    }
    EXPECT_EQ("logmode", OracleQueryRepository::query_name_logmode);
    std::string result = "kept";
    OracleInstance db("PROD");
    EXPECT_EQ(-1, db.executeQuery("no_such_query", result, false, false, false));
    EXPECT_EQ("kept", result);
}
