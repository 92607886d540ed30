/*
 * Checks the XML element an Agent writes about itself: root attributes, upgrade record, uptime and
 * the child for changed-block tracking. The fixture gives a test its own temporary directory and
 * initialises the shared ConnectorConfig singleton on it before an Agent is built. The tests then
 * save the agent to a string and compare the parsed root attributes as one map, with raw text
 * comparisons for the child elements that this map does not hold. Configuration, storage manager
 * and time zone are process-wide state, so a test that changes the last two relies on TearDown to
 * put them back.
 */
#include "framework/src/entity/Agent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <ace/OS_NS_sys_time.h>

#include "agentutils/ConnectorConfig.h"
#include "framework/src/vdsmanager/DefaultVdsManager.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace fs = std::filesystem;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/agent_test.XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        cfg().init(dir_, true);
    }
    void TearDown() override
    {
        // A test may register a manager that lives on its own stack; that object is gone once the
        // test body has returned, so the pointer is withdrawn here.
        setVdsManager(nullptr);
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        fs::remove_all(dir_);
    }
    static ConnectorConfig& cfg() { return KeldoraSingleton<ConnectorConfig>::ref(); }
    // The root's attributes, without the uptime, which moves with the clock.
    static XmlCommand::AttrMap attributesOf(const std::string& xml)
    {
        // Comparing the whole map makes a surplus attribute fail a test just as a missing one
        // does, which is why the one moving value has to be taken out.
        XmlCommandPtr x(XmlCommand::deserialize(xml));
        XmlCommand::AttrMap a = x->attributes;
        a.erase("uptime");
        return a;
    }
    std::string dir_;
};

TEST_F(AgentTest, ElementWithoutUpgradeRecord)
{
    Agent a("ZERIzoze", "Agent", "agent", "host agent", "9.0.4.512", 5106, 4);
    // Starts non-empty: finding the declaration at position 0 below then also shows that the text
    // is replaced and not appended to.
    std::string xml = "old";
    EXPECT_EQ(0, a.saveAsXml(xml));
    EXPECT_NE(std::string::npos, xml.find(" uptime=\""));
    EXPECT_EQ((XmlCommand::AttrMap{{"desc", "host agent"}, {"name", "ZERIzoze"}, {"port", "5106"},
                                   {"protocolversion", "4"}, {"type", "agent"}, {"version", "9.0.4.512"}}),
              attributesOf(xml));
    const std::string tail = "><cbt><blockcbt capable=\"false\" state=\"disabled\"/></cbt></agent>";
    // Without this check a short text would make the subtraction wrap round, and substr would
    // throw instead of reporting a failed comparison.
    ASSERT_GE(xml.size(), tail.size());
    EXPECT_EQ(tail, xml.substr(xml.size() - tail.size()));
    EXPECT_EQ(0u, xml.find(kDecl + "<agent desc="));

    // Empty texts and zero numbers are left out of the element, so port 0 and protocol version 0
    // vanish and the name alone remains.
    Agent bare("asm", "", "", "", "", 0, 0);
    bare.saveAsXml(xml);
    EXPECT_EQ((XmlCommand::AttrMap{{"name", "asm"}}), attributesOf(xml));
    EXPECT_EQ("", bare.getServicePortString());
    EXPECT_EQ("", bare.getProtocolVersionString());
    EXPECT_EQ(-1, bare.loadFromXml(xml));
    EXPECT_FALSE(bare.isProtectable());
    EXPECT_EQ(5106, Agent().getServicePort());
}

TEST_F(AgentTest, UpgradeRecordFromConfiguration)
{
    struct Case {
        const char* code;
        const char* error;
        const char* date;
        // Code -1 yields no error attributes, and 0 yields the code without a message even when an
        // error text is set. A failure code yields the message, ". " and the error text, so an
        // empty text leaves the trailing ". " in place. Date 0 is left out; 86400 is one day after
        // the epoch, printed as 1970-01-02 00:00:00, where EST would give 19:00 on the day before.
        XmlCommand::AttrMap extra;
    } cases[] = {
        {"-1", "", "0", {}},
        {"0", "ignored", "0", {{"errorcode", "0"}}},
        {"5001", "", "0", {{"errorcode", "5001"}, {"errormessage", std::string(getQRNErrorMsg(5001)) + ". "}}},
        {"5932", "bad key", "86400",
         {{"errorcode", "5932"},
          {"errormessage", std::string(getQRNErrorMsg(5932)) + ". bad key"},
          {"installdate", "1970-01-02 00:00:00"}}},
    };
    ::setenv("TZ", "EST5EDT", 1);  // the install date is printed in UTC whatever the zone
    ::tzset();
    for (const auto& c : cases) {
        cfg().set(ConnectorConfig::UPGRADE_CODE, c.code);
        cfg().set(ConnectorConfig::UPGRADE_ERROR, c.error);
        cfg().set(ConnectorConfig::UPGRADE_DATE, c.date);
        cfg().set(ConnectorConfig::UPGRADE_VERSION, "9.1.0.7");
        Agent a("a", "", "", "", "", 0, 0);
        std::string xml;
        a.saveAsXml(xml);
        XmlCommand::AttrMap expected = c.extra;
        expected["name"] = "a";
        // The upload version does not depend on the code: it is expected for -1 as well.
        expected["uploadversion"] = "9.1.0.7";
        EXPECT_EQ(expected, attributesOf(xml)) << c.code;
    }
}

TEST_F(AgentTest, UptimeCountsFromTheProcessStart)
{
    const ACE_Time_Value now = ACE_OS::gettimeofday();
    const ACE_Time_Value start = Agent::processStartTime();
    ASSERT_LE(start, now);
    for (const Agent& a : {Agent(), Agent("n", "", "t", "", "1", 5106, 4)}) {
        const long up = a.getUptime().sec();
        EXPECT_GE(up, 0);
        // The 60 seconds leave room for a slow run, while an uptime counted from the epoch would
        // still be far too large.
        EXPECT_LE(up, (now - start).sec() + 60);  // not the seconds since 1970
        const long text = std::atol(a.getUptimeString().c_str());
        EXPECT_GE(text, up);
        EXPECT_LE(text, up + 60);
    }
}

// A storage manager that has changed-block tracking.
class CbtVds : public DefaultVdsManager {
public:
    // Of the two versions filled in here, the driver's 1.4 is what the expected element shows; the
    // server's 2 does not appear in it.
    int getcbtversion(std::string&, std::string& server, std::string& driver, std::string&) override
    {
        server = "2";
        driver = "1.4";
        return 0;
    }
    bool blockCbtSupported() override { return true; }
};

TEST_F(AgentTest, ChangedBlockTrackingChildFollowsTheStorageManager)
{
    CbtVds vds;
    setVdsManager(&vds);
    Agent a("a", "", "", "", "", 0, 0);
    std::string xml;
    a.saveAsXml(xml);
    const std::string tail = "<cbt><blockcbt capable=\"true\" driverversion=\"1.4\" state=\"enabled\"/></cbt></agent>";
    ASSERT_GE(xml.size(), tail.size());
    EXPECT_EQ(tail, xml.substr(xml.size() - tail.size()));
}

}  // namespace
