// The ASM service's rules that need no device: names, the target name a restore asks
// for, imports and the provider's answers, against a stand-in ASM instance.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "framework/unix/solaris/ASMProvider.h"
#include "framework/unix/solaris/ASMService.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/solaris/tests/FakeASMInstance.h"

namespace {

class TestDm : public OsdepVdsManager {
public:
    VolumeDetails details;
    int detailsResult = 0;
    std::vector<std::string> asked;
    int getVolumeDetailsFromMetadata(const std::string&, VolumeDetails& d) override {
        d = details;
        return detailsResult;
    }
    int getOsDevice(const std::string& device, std::string& osdev) override {
        asked.push_back(device);
        osdev = "/dev/rdsk/c1t0d0s0";
        return device == "/dev/missing" ? 5387 : 0;
    }
};

class AsmService : public ::testing::Test {
protected:
    AsmService() { setVdsManager(&dm_); }
    ~AsmService() override { setVdsManager(nullptr); }
    TestDm dm_;
    FakeASMInstance asm_;
    ASMService& svc_ = ASMService::instance();
};

TEST_F(AsmService, Names) {
    const std::pair<const char*, const char*> staging[] = {
        {"ab:c.d", "KDRAB_C_D"}, {"a/b c", "KDRA_B_C"}, {"5f2e-91", "KDR5F2E-91"}, {"", "KDR"}};
    for (const auto& c : staging) EXPECT_EQ(c.second, ASMService::stagingDiskgroupName(c.first)) << c.first;

    const char* folder = ASMService::KDR_ASM_DEVPATH;
    EXPECT_EQ("/dev/keldora/asm/c1t0d0s0-6D0C", ASMService::nodePath(folder, "/dev/rdsk/c1t0d0s0", "6D0C"));
    for (const char* badId : {"", "../x", "a/b"})
        EXPECT_EQ("", ASMService::nodePath(folder, "/dev/rdsk/c1t0d0s0", badId)) << badId;
    EXPECT_EQ("", ASMService::nodePath(folder, "/dev/rdsk/", "6D0C"));
}

TEST_F(AsmService, TargetNameARestoreAsksFor) {
    const std::vector<std::string> map = {"not xml", "<vol mountedvgname=\"\" backedupvgname=\"DG1\"/>",
                                          "<vol mountedvgname=\"DG7\" backedupvgname=\"DG7B\"/>",
                                          "<vol mountedvgname=\"DG1X\" backedupvgname=\"DG1\"/>"};
    const std::string options =
        "<restore-options><restore-option name=\"other\" value=\"X\"/>"
        "<restore-option name=\"volgroupname\" value=\"FROMOPT\"/></restore-options>";
    struct Case {
        const char* vg;
        std::vector<std::string> map;
        std::string options;
        int rc;
        const char* preferred;
    };
    const Case cases[] = {
        {"DG1", map, "not xml", 0, "DG1X"},  // the map wins; the options are not read
        {"DG7", map, "", 0, "DG7"},          // the mounted name itself
        {"DG2", map, options, 0, "FROMOPT"},
        {"DG2", map, "", 0, ""},
        {"DG2", {}, "<restore-options><restore-option name=\"volgroupname\"/></restore-options>", 0, ""},
        {"DG2", {}, "not xml", 5189, ""},
        {"DG2", {}, "<options/>", 5189, ""},
    };
    for (const Case& c : cases) {
        std::string preferred;
        EXPECT_EQ(c.rc, ASMService::preferredDiskgroupName(c.vg, c.options, c.map, preferred)) << c.vg << c.options;
        EXPECT_EQ(c.preferred, preferred) << c.vg << " " << c.options;
    }
}

TEST_F(AsmService, ImportMountsTheNamedDiskGroup) {
    dm_.details.setLvm(true);
    dm_.details.setVgName("DATA");
    asm_.groups["DATA"].mounted = false;
    EXPECT_EQ(0, svc_.importVolume("<logicalVolume/>"));
    EXPECT_TRUE(asm_.groups["DATA"].mounted);
    EXPECT_EQ(0, svc_.importVolume("<logicalVolume/>"));
    EXPECT_EQ(1u, asm_.count("mountDiskgroup DATA")) << "mounted already";

    asm_.groups["DATA"].mounted = false;
    asm_.failures["mountDiskgroup"] = 1;
    EXPECT_EQ(5146, svc_.importVolume("<logicalVolume/>"));
    dm_.details.setVgName("");
    EXPECT_EQ(5189, svc_.importVolume("<logicalVolume/>"));
    dm_.details.setLvm(false);
    EXPECT_EQ(0, svc_.importVolume("<logicalVolume/>"));
    dm_.detailsResult = 5001;
    EXPECT_EQ(5001, svc_.importVolume("x"));
}

TEST_F(AsmService, ProviderAnswers) {
    ASMProvider p;
    asm_.groups["DATA"];
    EXPECT_TRUE(p.claimDevice("DATA"));
    EXPECT_FALSE(p.claimDevice("FRA"));
    EXPECT_FALSE(p.claimDevice("/dev/DATA"));
    EXPECT_TRUE(p.multiDiskVolumeSupported());
    asm_.running = false;
    EXPECT_FALSE(p.multiDiskVolumeSupported());
    EXPECT_EQ(0, p.initialize());
    EXPECT_EQ(0, p.exportVolume("DATA"));

    std::list<std::string> os;
    EXPECT_EQ(0, svc_.getOsDevices({"ORCL:DISK1", "/dev/keldora/asm/c1t0d0s0-6D0C"}, os));
    EXPECT_EQ((std::vector<std::string>{"/dev/oracleasm/disks/DISK1", "/dev/keldora/asm/c1t0d0s0-6D0C"}), dm_.asked);
    EXPECT_EQ(2u, os.size());
    EXPECT_EQ(5387, svc_.getOsDevices({"ORCL:X", "/dev/missing", "ORCL:Y"}, os));
    EXPECT_EQ(3u, os.size()) << "the device found before the failure stays";
    EXPECT_EQ("/dev/missing", dm_.asked.back()) << "the first failure ends it";
}

}  // namespace
