/*
 * Checks the small records that are turned into XML and, for some of them, read back: host events,
 * statistic columns, log sequences, SAN ports and pool labels. XmlCommand is the element tree they
 * share; records add attributes or children to it, and serialize or saveAsXml produces the text.
 * Expected texts are compared as whole strings, so attribute order, escaping and the leaving out
 * of empty values are all part of what is fixed here. Round trips write a record, parse the text
 * and fill a second, fresh record from it.
 */
#include "qrn/common/config/HostEvent.h"
#include "qrn/common/config/LogSeq.h"
#include "qrn/common/config/SanPortDetails.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/ZpoolLabel.h"
#include "qrn/common/config/statcols.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Starts the text from saveAsXml, but not the text from serialize(true), which the tests below
// expect without it.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The pointer from deserialize goes straight into the XmlCommandPtr, which holds the tree for as
// long as the test uses it.
XmlCommandPtr parse(const std::string& text) { return XmlCommandPtr(XmlCommand::deserialize(text)); }

} // namespace

TEST(HostEvents, WrittenFirstWithEventsInReverseOrder)
{
    XmlCommand reply("reply", 0u);
    // An empty list adds nothing at all, not even an empty "events" element.
    reply.addHostEvent("events", {});
    EXPECT_EQ(reply.children, nullptr);

    reply.addChildBack(new XmlCommand("c1", 0u));
    reply.addChildBack(new XmlCommand("c2", 0u));
    std::vector<HostEvent> events = {HostEvent(HOST_EVENT_ERROR, 7, "first & worst"),
                                     HostEvent(HOST_EVENT_WARNING, 8, "second")};
    // The children c1 and c2 are already there, yet "events" ends up before them. Inside it each
    // event is put in front of the last one, so id 8 comes before id 7. The attributes come out in
    // alphabetical order.
    reply.addHostEvent("events", events);
    EXPECT_EQ(reply.serialize(true),
              "<reply><events><event eventmsg=\"second\" id=\"8\" type=\"2\"/>"
              "<event eventmsg=\"first &amp; worst\" id=\"7\" type=\"1\"/></events><c1/><c2/></reply>");

    HostEvent copy = events[0];
    // events[1] has been moved from after this line, so only the new object is checked.
    HostEvent moved(std::move(events[1]));
    EXPECT_EQ(copy.getHostEventType(), HOST_EVENT_ERROR);
    EXPECT_EQ(copy.getHostEventId(), 7);
    // The ampersand is still plain here; it is escaped in the written text and not in the record.
    EXPECT_EQ(copy.getHostEventMsg(), "first & worst");
    EXPECT_EQ(moved.getHostEventMsg(), "second");
}

TEST(StatColumns, LookupsAndTheReportedColumns)
{
    EXPECT_STREQ(statColMessage(0), "statManagedDataInBytes");
    EXPECT_STREQ(statColMessage(54), "statBandwidthSendWaitTime");
    EXPECT_STREQ(statColMessage(57), "statQuillsetUncompressedData");
    EXPECT_STREQ(statColMessage(59), "statRemoveDisksTotalTime");
    // Codes in the gap at 55 and 56, past the end, or negative give null and 0. 256 would turn
    // into the valid code 0 if it were cut to a byte.
    for (int code : {55, 56, 60, -1, 256}) {
        EXPECT_EQ(statColMessage(code), nullptr) << code;
        EXPECT_EQ(statColFlags(code), 0) << code;
    }

    // The reply walk: codes 0..57 with bit 0 set, each added in front.
    XmlCommand stats("stats", 0u);
    for (int code = 0; code <= 57; ++code) {
        if ((statColFlags(code) & 1) == 0 || statColMessage(code) == nullptr)
            continue;
        // The new element is handed to the tree by addChild below and is not deleted here.
        XmlCommand* stat = new XmlCommand("stat", 0u);
        stat->addAttr("name", statColMessage(code));
        stat->addAttrInt32("index", code);
        stats.addChild(stat);
    }
    std::vector<int> written;
    // findChild sets the position and the name that findNext goes on from, so the two belong
    // together, with no other search on stats in between. The default -1 would reveal an element
    // without an index.
    for (XmlCommand* s = stats.findChild("stat"); s != nullptr; s = stats.findNext())
        written.push_back(s->optValueInt32("index", -1));
    // Only nine codes pass the flag test. They were added in rising order, each in front, so they
    // read back from highest to lowest.
    EXPECT_EQ(written, (std::vector<int>{40, 39, 38, 37, 19, 18, 17, 16, 1}));
}

TEST(LogSequence, SavedAsOneElement)
{
    struct Case { LogSeq seq; std::string expected; };
    // The sequence numbers depend on the thread: without one, "100" and "120" are both left out.
    // With a thread, each is written only if not empty. The times always appear, even as 0, and
    // the largest unsigned 64-bit value must not turn negative.
    const Case cases[] = {
        {LogSeq("1", "100", "120", 1700000000, 18446744073709551615ull),
         "<LogSequence Thread=\"1\" beginLSN=\"100\" beginPIT=\"1700000000\" endLSN=\"120\" "
         "endPIT=\"18446744073709551615\"/>"},
        {LogSeq("", "100", "120", 5, 6), "<LogSequence beginPIT=\"5\" endPIT=\"6\"/>"},
        {LogSeq("2", "", "9", 0, 0), "<LogSequence Thread=\"2\" beginPIT=\"0\" endLSN=\"9\" endPIT=\"0\"/>"},
    };
    for (const Case& c : cases) {
        // The old content shows that saveAsXml replaces the string and does not append to it.
        std::string out = "previous content";
        EXPECT_EQ(c.seq.saveAsXml(out), 0);
        EXPECT_EQ(out, kDecl + c.expected);
    }

    LogSeq s;
    s.setThreadNumber("3");
    s.setStartSequence("10");
    s.setEndSequence("11");
    s.setBeginTime(12);
    s.setEndTime(13);
    std::string text;
    s.saveAsXml(text);
    // Reads the text back through the generic element, so the attribute names are tied to the
    // getters. The numeric defaults are 0, which a missing attribute could not confuse with 12 or
    // 13.
    XmlCommandPtr back = parse(text);
    EXPECT_EQ(back->optValue("Thread", ""), s.getThreadNumber());
    EXPECT_EQ(back->optValue("beginLSN", ""), s.getStartSequence());
    EXPECT_EQ(back->optValue("endLSN", ""), s.getEndSequence());
    EXPECT_EQ(back->optValueUInt64("beginPIT", 0), s.getBeginTime());
    EXPECT_EQ(back->optValueUInt64("endPIT", 0), s.getEndTime());
}

TEST(SanPort, WritesBothForms)
{
    SanPortDetails port;
    // Without a port type there is no element to write, so the result is empty, without even the
    // declaration.
    EXPECT_EQ(port.saveAsXml(), "");

    // One pair of fields serves both kinds of port: for FC they are written as wwpn and wwnn, for
    // iSCSI as initiatorName and portalIP.
    port.setPortType(SanPortDetails::TYPE_FC);
    port.setIqnOrPortWwn("21:00:00:24:ff:4c:aa:01");
    port.setIpOrNodeWwn("20:00:00:24:ff:4c:aa:01");
    port.setPortState(SanPortDetails::STATE_ONLINE);
    port.setPortLoginStatus(true);
    EXPECT_EQ(port.saveAsXml(), kDecl + "<HBAPort loginStatus=\"loggedin\" status=\"online\" "
                                        "wwnn=\"20:00:00:24:ff:4c:aa:01\" wwpn=\"21:00:00:24:ff:4c:aa:01\"/>");
    // An unknown state is expressed by leaving "status" out, while "loginStatus" is written in
    // both cases.
    port.setPortState(SanPortDetails::STATE_UNKNOWN);
    port.setPortLoginStatus(false);
    EXPECT_EQ(port.saveAsXml(), kDecl + "<HBAPort loginStatus=\"loggedoff\" wwnn=\"20:00:00:24:ff:4c:aa:01\" "
                                        "wwpn=\"21:00:00:24:ff:4c:aa:01\"/>");

    SanPortDetails iscsi;
    iscsi.setPortType(SanPortDetails::TYPE_ISCSI);
    iscsi.setIqnOrPortWwn("iqn.1986-03.com.example:host1");
    iscsi.setPortState(SanPortDetails::STATE_OFFLINE);
    // No address was set, so there is no portalIP attribute.
    EXPECT_EQ(iscsi.saveAsXml(),
              kDecl + "<IscsiAdapter initiatorName=\"iqn.1986-03.com.example:host1\" loginStatus=\"loggedoff\" "
                      "status=\"offline\"/>");
    EXPECT_TRUE(iscsi.isISCSI());
    EXPECT_FALSE(iscsi.isFC());
}

TEST(SanPort, ReadsElements)
{
    struct Case {
        const char* xml;
        int rc;
        SanPortDetails::SanPortType type;
        const char* iqnOrPortWwn;
        const char* ipOrNodeWwn;
        SanPortDetails::SanPortState state;
        bool login;
    };
    using S = SanPortDetails;
    // Values are matched without regard to case, element names with it: 'ONLINE' counts, "hbaport"
    // does not. A status that is neither empty nor "online", such as 'up', reads as offline; an
    // empty or missing one as unknown. Any login text other than "loggedin" is false. For FC one
    // of the two names is enough, whereas iSCSI needs the initiator name.
    const Case cases[] = {
        {"<HBAPort wwnn='nn'/>", 0, S::TYPE_FC, "", "nn", S::STATE_UNKNOWN, false},
        {"<HBAPort wwpn='pp' status='ONLINE' loginStatus='LoggedIn'/>", 0, S::TYPE_FC, "pp", "", S::STATE_ONLINE, true},
        {"<HBAPort wwpn='pp' status='up' loginStatus='loggedoff'/>", 0, S::TYPE_FC, "pp", "", S::STATE_OFFLINE, false},
        {"<HBAPort wwpn='pp' status='' loginStatus='yes'/>", 0, S::TYPE_FC, "pp", "", S::STATE_UNKNOWN, false},
        {"<IscsiAdapter initiatorName='iqn.x'/>", 0, S::TYPE_ISCSI, "iqn.x", "", S::STATE_UNKNOWN, false},
        {"<IscsiAdapter initiatorName='iqn.x' portalIP='10.0.0.1' status='online'/>", 0, S::TYPE_ISCSI, "iqn.x",
         "10.0.0.1", S::STATE_ONLINE, false},
        // Not a port: the record keeps its earlier values.
        {"<HBAPort wwnn='' wwpn=''/>", 1, S::TYPE_FC, "old-id", "old-ip", S::STATE_ONLINE, true},
        {"<IscsiAdapter portalIP='10.0.0.1'/>", 1, S::TYPE_FC, "old-id", "old-ip", S::STATE_ONLINE, true},
        {"<hbaport wwpn='pp'/>", 1, S::TYPE_FC, "old-id", "old-ip", S::STATE_ONLINE, true},
        {"<ISCSIADAPTER initiatorName='iqn.x'/>", 1, S::TYPE_FC, "old-id", "old-ip", S::STATE_ONLINE, true},
    };
    for (const Case& c : cases) {
        // The record starts out filled, so a refused element can be told from an accepted one:
        // after the first case the port name is "" and no longer "old-id".
        SanPortDetails port;
        port.setPortType(S::TYPE_FC);
        port.setIqnOrPortWwn("old-id");
        port.setIpOrNodeWwn("old-ip");
        port.setPortState(S::STATE_ONLINE);
        port.setPortLoginStatus(true);
        XmlCommandPtr element = parse(c.xml);
        EXPECT_EQ(port.fromXml(element.get()), c.rc) << c.xml;
        EXPECT_EQ(port.portType(), c.type) << c.xml;
        EXPECT_EQ(port.iqnOrPortWwn(), c.iqnOrPortWwn) << c.xml;
        EXPECT_EQ(port.iporNodeWwn(), c.ipOrNodeWwn) << c.xml;
        EXPECT_EQ(port.portState(), c.state) << c.xml;
        EXPECT_EQ(port.portLoginStatus(), c.login) << c.xml;
    }
    SanPortDetails port;
    EXPECT_EQ(port.fromXml(nullptr), 1);
}

TEST(SanPort, RoundTripThroughText)
{
    using S = SanPortDetails;
    for (S::SanPortType type : {S::TYPE_FC, S::TYPE_ISCSI}) {
        // The unknown state is the delicate one: it is written as no attribute at all and has to
        // come back as unknown, not as offline.
        for (S::SanPortState state : {S::STATE_ONLINE, S::STATE_OFFLINE, S::STATE_UNKNOWN}) {
            S port;
            port.setPortType(type);
            port.setIqnOrPortWwn("id-1");
            port.setIpOrNodeWwn(type == S::TYPE_FC ? "node-1" : "192.0.2.1");
            port.setPortState(state);
            port.setPortLoginStatus(state == S::STATE_ONLINE);
            XmlCommandPtr element = parse(port.saveAsXml());
            S back;
            ASSERT_EQ(back.fromXml(element.get()), 0);
            EXPECT_EQ(back.portType(), type);
            EXPECT_EQ(back.iqnOrPortWwn(), port.iqnOrPortWwn());
            EXPECT_EQ(back.iporNodeWwn(), port.iporNodeWwn());
            EXPECT_EQ(back.portState(), state);
            EXPECT_EQ(back.portLoginStatus(), port.portLoginStatus());
        }
    }
}

TEST(ZpoolLabelRecord, AttributesAndRoundTrip)
{
    ZpoolLabel fresh;
    XmlCommand element("zpool", 0u);
    element.addAttr("state", "stale");
    EXPECT_EQ(fresh.toXmlAttrs(&element), 0);
    // All 16 attributes are set on the element, with "state" overwritten and not doubled.
    // serialize(true) then shows 13, because the pool name, host name and timestamp are empty.
    EXPECT_EQ(element.getAttributes().size(), 16u);
    EXPECT_EQ(element.optValue("state", ""), "0");
    EXPECT_EQ(element.serialize(true),
              "<zpool ashift=\"0\" asize=\"0\" hostid=\"0\" isLog=\"0\" metaslabArray=\"0\" metaslabShift=\"0\" "
              "poolGuid=\"0\" pvUuid=\"0\" state=\"0\" topGuid=\"0\" txg=\"0\" vdevChildren=\"0\" version=\"0\"/>");

    ZpoolLabel label;
    label.setPoolName("stagepool");
    label.setTimestamp("Mon Dec 21 10:00:00 2026");
    label.setVersion(5000);
    label.setState(1);
    label.setTxg(42);
    // The largest unsigned 64-bit value. Like the top guid of 2 to the power of 63 below, it does
    // not fit a signed type, so writing and reading must both stay unsigned.
    label.setPoolGuid(18446744073709551615ull);
    label.setHostid(0x8badf00d);
    label.setHostname("host-a");
    label.setTopGuid(9223372036854775808ull);
    label.setGuid(1234567890123ull);
    label.setVdevChildren(2);
    label.setAshift(9);
    label.setAsize(107374182400ull);
    label.setIslog(1);
    label.setMetaslabArray(37);
    label.setMetaslabShift(30);
    XmlCommand out("zpool", 0u);
    label.toXmlAttrs(&out);
    EXPECT_EQ(out.optValue("poolGuid", ""), "18446744073709551615");
    // The label's own guid is stored under the name pvUuid, not under a name like its getter's.
    EXPECT_EQ(out.optValue("pvUuid", ""), "1234567890123");
    EXPECT_EQ(out.optValue("hostName", ""), "host-a");

    XmlCommandPtr parsed = parse(out.serialize(false));
    ZpoolLabel back;
    EXPECT_EQ(back.fromXmlAttrs(parsed.get()), 0);
    EXPECT_EQ(back.getPoolName(), "stagepool");
    EXPECT_EQ(back.getTimestamp(), "Mon Dec 21 10:00:00 2026");
    EXPECT_EQ(back.getVersion(), 5000u);
    EXPECT_EQ(back.getState(), 1u);
    EXPECT_EQ(back.getTxg(), 42u);
    EXPECT_EQ(back.getPoolGuid(), 18446744073709551615ull);
    EXPECT_EQ(back.getHostid(), 0x8badf00du);
    EXPECT_EQ(back.getHostname(), "host-a");
    EXPECT_EQ(back.getTopGuid(), 9223372036854775808ull);
    EXPECT_EQ(back.getGuid(), 1234567890123ull);
    EXPECT_EQ(back.getVdevChildren(), 2u);
    EXPECT_EQ(back.getAshift(), 9u);
    EXPECT_EQ(back.getAsize(), 107374182400ull);
    EXPECT_EQ(back.getIslog(), 1u);
    EXPECT_EQ(back.getMetaslabArray(), 37u);
    EXPECT_EQ(back.getMetaslabShift(), 30u);

    // Reading overwrites every field.
    XmlCommandPtr onlyName = parse("<zpool poolName='other'/>");
    // Attributes that are missing become "" or 0, so a partial element cannot be used to update a
    // label that is already filled.
    back.fromXmlAttrs(onlyName.get());
    EXPECT_EQ(back.getPoolName(), "other");
    EXPECT_EQ(back.getHostname(), "");
    EXPECT_EQ(back.getPoolGuid(), 0u);
    EXPECT_EQ(back.getMetaslabShift(), 0u);
}
