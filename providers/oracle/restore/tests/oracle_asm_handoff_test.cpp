// Settings of the ASM switch, rebalance and migration read from a restore-init request,
// and the migration's space checks.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/restore/OracleASMHandoff.h"

namespace {

namespace h = oracle_asm_handoff;

const char* const kRequest =
    "<restore-init devices=\",/dev/rdsk/k1,,/dev/rdsk/k2,\" localtarget=\"data_local\">"
    "<hostObjectMetadata><backupHost><applicationsAndVolumesets><applications>"
    "<application name=\"PROD\" ORACLE_HOME=\"/u01/home\" oracleuser=\"oracle\" isclustered=\"TRUE\" "
    "databaserole=\"physical standby\" incarnation=\"12\">"
    "<RAC-Config><instance name=\"PROD1\" number=\"1\" hostname=\"n1\" hostip=\"10.0.0.1\"/>"
    "<instance name=\"PROD2\" number=\"ab\" hostname=\"n2\"/>"
    "<instance name=\"PROD3\" number=\"3x\"/></RAC-Config>"
    "</application><application name=\"IGNORED\"/></applications></applicationsAndVolumesets></backupHost>"
    "</hostObjectMetadata>"
    "<applications><app><vol mountedvgname=\"MOUNTED\"/></app></applications>"
    "<restore-options><restore-option name=\"volgroupname\" value=\"DATA_SW\"/>"
    "<restore-option value=\"nameless\"/><restore-option name=\"localtarget\" value=\"LOCAL\"/></restore-options>"
    "</restore-init>";

TEST(AsmHandoff, CommonReading)
{
    const h::Common c = h::readCommon(kRequest, "password#se|cret|recoverytime#1700000000000");
    EXPECT_EQ("PROD", c.sid);
    EXPECT_EQ("/u01/home", c.oraclehome);
    EXPECT_EQ("oracle", c.oracleuser);
    EXPECT_EQ("TRUE", c.clustered);
    EXPECT_EQ("physical standby", c.databaserole);
    EXPECT_EQ("12", c.incarnation);
    // The restore option wins over the mounted volume's name.
    EXPECT_EQ("DATA_SW", c.diskgroup);
    EXPECT_EQ("LOCAL", c.migrationtarget);
    EXPECT_EQ("1700000000000", c.pit);
    ASSERT_EQ(3u, c.racnodes.size());
    const int numbers[] = {1, 0, 3};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(numbers[i], c.racnodes[i]->getNumber()) << i;
    EXPECT_EQ("10.0.0.1", c.racnodes[0]->getHostip());
}

// The options reader trims a key and takes "||" as a "|" of the value; the logged
// options hide all of what it would read as the password.
TEST(AsmHandoff, RestoreOptionsAreLoggedWithoutThePassword)
{
    for (const char* options : {"password#tig3r|recoverytime#1", "password #tig3r|recoverytime#1",
                                "password#ab||tig3r|recoverytime#1"}) {
        unix_test::LogCapture log;
        const h::Common c = h::readCommon("", options);
        EXPECT_EQ("1", c.pit) << options;
        EXPECT_TRUE(log.has("RESTOREOPTIONS for ASM Switch")) << log.text();
        EXPECT_FALSE(log.has("tig3r")) << log.text();
    }
}

TEST(AsmHandoff, InstanceNumbersOutOfRangeReadAsNone)
{
    const struct {
        const char* number;
        int read;
    } cases[] = {{"2", 2}, {"2147483647", 2147483647}, {"2147483648", 0}, {"4294967297", 0}, {"-1", 0},
                 {"99999999999999999999", 0}};
    for (const auto& c : cases) {
        const h::Common common = h::readCommon(
            std::string("<restore-init><hostObjectMetadata><backupHost><applicationsAndVolumesets><applications>"
                        "<application name=\"PROD\"><RAC-Config><instance name=\"PROD1\" number=\"") +
                c.number +
                "\"/></RAC-Config></application></applications></applicationsAndVolumesets></backupHost>"
                "</hostObjectMetadata></restore-init>",
            "");
        ASSERT_EQ(1u, common.racnodes.size()) << c.number;
        EXPECT_EQ(c.read, common.racnodes[0]->getNumber()) << c.number;
    }
}

TEST(AsmHandoff, NothingReadFromAnEmptyOrForeignRequest)
{
    for (const char* request : {"", "not xml", "<restore-mount devices=\"/dev/x\" powerfactor=\"9\"/>"}) {
        const h::Common c = h::readCommon(request, "");
        EXPECT_TRUE(c.sid.empty() && c.diskgroup.empty() && c.pit.empty() && c.racnodes.empty()) << request;
        const h::Rebalance r = h::readRebalance(request);
        EXPECT_TRUE(r.devices.empty()) << request;
        EXPECT_EQ("2", r.power) << request;
        EXPECT_EQ("4", h::readMigrate(request).threadcount) << request;
    }
}

TEST(AsmHandoff, RebalanceAndMigrateSettings)
{
    const h::Rebalance r = h::readRebalance(kRequest);
    EXPECT_EQ((std::vector<std::string>{"/dev/rdsk/k1", "/dev/rdsk/k2"}), r.devices);
    EXPECT_EQ("2", r.power);
    EXPECT_EQ("7", h::readRebalance("<restore-init powerfactor=\"7\"/>").power);
    const h::Migrate m = h::readMigrate(kRequest);
    EXPECT_EQ("data_local", m.localtarget);
    EXPECT_EQ("4", m.threadcount);
    EXPECT_EQ("8", h::readMigrate("<restore-init copythreadcount=\"8\"/>").threadcount);
}

class FakeSpace : public h::SpaceQueries {
public:
    std::map<std::string, std::pair<uint64_t, uint64_t>> groups;  // total, free
    std::map<std::string, uint64_t> usable;                       // free unless set
    std::string failTotal, failFree, failExists;
    int diskgroupExists(const std::string& dg) override
    {
        return dg == failExists ? -1 : groups.count(dg) != 0 ? 1 : 0;
    }
    int totalMB(const std::string& dg, uint64_t& mb) override
    {
        return dg == failTotal ? 1 : (mb = groups[dg].first, 0);
    }
    int freeMB(const std::string& dg, uint64_t& mb) override { return dg == failFree ? 1 : (mb = groups[dg].second, 0); }
    int usableMB(const std::string& dg, uint64_t& mb) override
    {
        return dg == failFree ? 1 : (mb = usable.count(dg) ? usable[dg] : groups[dg].second, 0);
    }
};

TEST(AsmHandoff, MigrationChecks)
{
    const struct {
        const char* name;
        uint64_t targetFree;
        std::string source, failTotal, failFree, failExists;
        int rc;
        std::string msg;
        int64_t targetUsable = -1;  // the free space unless set
    } cases[] = {
        {"target exactly large enough", 600, "SRC", "", "", "", 0, "before"},
        {"one MB short", 599, "SRC", "", "", "", 5738, "Not enough free space in migration target diskgroup DST"},
        // A NORMAL redundancy target: raw space for the source's files, not for their mirrors.
        {"raw space, usable one MB short", 5000, "SRC", "", "", "", 5738,
         "Not enough free space in migration target diskgroup DST", 599},
        {"usable exactly large enough", 1200, "SRC", "", "", "", 0, "before", 600},
        {"source unknown", 600, "NONE", "", "", "", 5736, "Migration source diskgroup NONE not mounted"},
        {"source size unknown", 600, "SRC", "SRC", "", "", 5738,
         "Failed to find used space of migration source diskgroup SRC"},
        {"target free unknown", 600, "SRC", "", "DST", "", 5738,
         "Failed to find free space in migration target diskgroup DST"},
        // ASM could not be asked: neither disk group is reported missing.
        {"source unasked", 600, "SRC", "", "", "SRC", 5738,
         "Failed to verify whether migration source diskgroup SRC is mounted"},
        {"target unasked", 600, "SRC", "", "", "DST", 5738,
         "Failed to verify whether migration target diskgroup DST is mounted"},
    };
    for (const auto& c : cases) {
        FakeSpace space;
        space.groups = {{"SRC", {1000, 400}}, {"DST", {5000, c.targetFree}}};
        space.failTotal = c.failTotal;
        space.failFree = c.failFree;
        space.failExists = c.failExists;
        if (c.targetUsable >= 0)
            space.usable["DST"] = static_cast<uint64_t>(c.targetUsable);
        std::string msg = "before";
        EXPECT_EQ(c.rc, h::migrationChecks(space, c.source, "DST", msg)) << c.name;
        EXPECT_EQ(c.msg, msg) << c.name;
    }
    FakeSpace space;
    space.groups = {{"SRC", {1, 1}}};
    std::string msg;
    EXPECT_EQ(5736, h::migrationChecks(space, "SRC", "DST", msg));
    EXPECT_EQ("Migration target diskgroup DST not mounted", msg);
}

}  // namespace
