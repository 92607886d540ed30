#include "framework/src/vdsmanager/VdsTypes.h"

#include <gtest/gtest.h>

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

LunDesc desc(LUN_IDENTIFIER_TYPE type, const std::string& uuid, const std::string& localId = "",
             std::set<std::string> addrs = {})
{
    LunDesc d;
    d.lunIdType = type;
    d.lunUuid = uuid;
    d.lunLocalId = localId;
    d.scsiAddrs = std::move(addrs);
    return d;
}

TEST(LunDesc, EqualityRules)
{
    const std::string np83 = "inquiry_vpd_page_83_not_supported";
    struct Case {
        const char* what;
        LunDesc a, b;
        bool equal;
    } cases[] = {
        {"page 83 ids ignore case", desc(SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "6d0c4e2abc"),
         desc(LUNID_TYPE_HCTL_WITH_PAGE83_ABILITY, "6D0C4E2ABC"), true},
        {"page 83 ids differ", desc(SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "6d0c4e2abc"),
         desc(SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "6d0c4e2abd"), false},
        {"HCTL: equal address sets win over uuids", desc(LUNID_TYPE_HCTL, "a", "", {"0:0:1:2", "1:0:1:2"}),
         desc(LUNID_TYPE_HCTL_WITH_PAGE83_ABILITY, "b", "", {"0:0:1:2", "1:0:1:2"}), true},
        {"HCTL: different address sets", desc(LUNID_TYPE_HCTL, "a", "", {"0:0:1:2"}),
         desc(LUNID_TYPE_HCTL, "a", "", {"0:0:1:3"}), false},
        {"HCTL without addresses: local ids ignoring case", desc(LUNID_TYPE_HCTL, "a", "c0t1d0"),
         desc(LUNID_TYPE_HCTL, "b", "C0T1D0"), true},
        {"same other type: local ids", desc(LUNID_TYPE_PCI_HCTL, "a", "x"), desc(LUNID_TYPE_PCI_HCTL, "a", "y"),
         false},
        {"types 0 and 1 with one uuid", desc(SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "6d0c4e2abc"),
         desc(LUNID_TYPE_HCTL, "6D0C4E2ABC"), true},
        {"types 0 and 1 without page 83", desc(SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, np83),
         desc(LUNID_TYPE_HCTL, np83), false},
        {"different types, empty uuids", desc(SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, ""), desc(LUNID_TYPE_HCTL, ""),
         false},
        // An extent built from the text holds the marker in upper case; the host's records
        // carry it as they were written.
        {"types 0 and 3 without page 83, upper case", LunExtent(np83, 0, 0).getLunDesc(),
         desc(LUNID_TYPE_PCI_HCTL, "INQUIRY_VPD_PAGE_83_NOT_SUPPORTED", "0/1/2"), false},
        {"types 1 and 0 without page 83, mixed case", desc(LUNID_TYPE_HCTL, "Inquiry_VPD_Page_83_Not_Supported"),
         LunExtent(np83, 0, 0).getLunDesc(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.equal, c.a == c.b) << c.what;

    // Only the left operand's address set decides whether addresses are compared.
    LunDesc withAddrs = desc(LUNID_TYPE_HCTL, "a", "l1", {"0:0:1:2"});
    LunDesc without = desc(LUNID_TYPE_HCTL, "b", "l1");
    EXPECT_FALSE(withAddrs == without);
    EXPECT_TRUE(without == withAddrs);
}

TEST(LunDesc, OrderIsByteOrderOfUuid)
{
    EXPECT_TRUE(desc(SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "B") < desc(SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "a"));
    EXPECT_FALSE(desc(SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "a") < desc(SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "a"));
}

TEST(LunExtent, UuidTextIsUpperCaseNaaAndCompares)
{
    LunExtent e("6d0c4e2abc", 0, 10);
    EXPECT_EQ("6D0C4E2ABC", e.getUuid());
    EXPECT_EQ(SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, e.getLunDesc().lunIdType);
    EXPECT_TRUE(e == LunExtent(desc(SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, "6d0c4e2abc"), 0, 10));
    EXPECT_FALSE(e == LunExtent("6d0c4e2abc", 1, 10));
    EXPECT_FALSE(e == LunExtent("6d0c4e2abc", 0, 11));

    std::string xml = "old";
    EXPECT_EQ(0, LunExtent("6d0c4e2abc", 512, 1048576).saveAsXml(xml));
    EXPECT_EQ(kDecl + "<LunExtent length=\"1048576\" startOffset=\"512\" uuid=\"6D0C4E2ABC\"/>", xml);
}

TEST(StorageRecords, HbaPortAndIscsiAdapterXml)
{
    struct Case {
        HBAPort::PortStatus status;
        const char* text;
    } cases[] = {{HBAPort::ONLINE, "online"}, {HBAPort::OFFLINE, "offline"}, {HBAPort::UNKNOWN, "offline"}};
    for (const auto& c : cases) {
        HBAPort p("2000001b32", "2100001b32", c.status);
        std::string xml;
        EXPECT_EQ(0, p.saveAsXml(xml));
        EXPECT_EQ(kDecl + "<HBAPort nodename=\"2000001b32\" portname=\"2100001b32\" status=\"" + c.text + "\"/>", xml);
    }
    HBAPort full("n", "p", HBAPort::ONLINE);
    full.vendor_ = "V";
    full.model_ = "M";
    full.firmware_ = "F";
    std::string xml;
    full.saveAsXml(xml);
    EXPECT_EQ(kDecl + "<HBAPort firmware=\"F\" model=\"M\" nodename=\"n\" portname=\"p\" status=\"online\" vendor=\"V\"/>",
              xml);

    IscsiAdapter a("iqn.1986-03.com.example:host", "192.0.2.1", 3260);
    EXPECT_EQ(0, a.saveAsXml(xml));
    EXPECT_EQ(kDecl + "<IscsiAdapter initiatorname=\"iqn.1986-03.com.example:host\" portalip=\"192.0.2.1\" "
                      "portalport=\"3260\"/>",
              xml);
}

TEST(StorageRecords, DefaultsAndUnknownFileSystemType)
{
    FileSystemProp fs;
    EXPECT_EQ(-1, fs.getType());
    EXPECT_EQ(-1, fs.getBlkSize());
    EXPECT_EQ(0u, fs.fileRecordSize_);

    VolumeDetails v;
    EXPECT_FALSE(v.isUnknownFstype());  // empty name
    EXPECT_FALSE(v.isLvm());
    EXPECT_FALSE(v.isLogVolume());
    EXPECT_FALSE(v.hasLogVolume());
    v.getFsProp().setDisplayName("__unknown__");
    EXPECT_TRUE(v.isUnknownFstype());
    v.getFsProp().setDisplayName("ufs");
    EXPECT_FALSE(v.isUnknownFstype());
    v.setLogvolUuid("lv");
    EXPECT_TRUE(v.hasLogVolume());

    DiskMapDetails d("comp", "1", "lun", "scsi", "3", true, 42, false);
    EXPECT_EQ("", d.getLunLocalId());
    EXPECT_TRUE(d.isNewDisk());
    EXPECT_FALSE(d.isBootDisk());
    EXPECT_EQ(42, d.getDiskSize());
    DiskMapDetails empty;
    EXPECT_EQ(0, empty.getDiskSize());
    EXPECT_FALSE(empty.isNewDisk());

    ScanMap s;
    EXPECT_EQ(nullptr, s.partProp_);
    EXPECT_FALSE(s.multipathVerified_);
}

}  // namespace
