#include "qrn/common/utils/DistroInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

class DistroInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/distro_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Empty text: the file does not exist.
    std::string file(const char* name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        if (!text.empty()) std::ofstream(path) << text;
        return path;
    }
    std::string dir_;
};

struct Expect {
    DistroInfo::DistroType type;
    int major, minor;
    const char* name;
    bool ext4, amazon;
};

struct Case {
    const char* what;
    std::string redhat, suse, os;
    Expect e;
};

TEST_F(DistroInfoTest, ReleaseFiles) {
    const Case cases[] = {
        {"no files", "", "", "", {DistroInfo::Unknown, 0, 0, "", false, false}},
        {"red hat 7.9", "Red Hat Enterprise Linux Server release 7.9 (Maipo)\n", "", "",
         {DistroInfo::Redhat, 7, 9, "Red Hat Enterprise Linux Server release 7.9", true, false}},
        {"red hat 5.11", "Red Hat Enterprise Linux Server release 5.11 (Tikanga)\n", "", "",
         {DistroInfo::Redhat, 5, 11, "Red Hat Enterprise Linux Server release 5.11", false, false}},
        {"red hat without minor: os-release not read", "Red Hat Enterprise Linux release 8\n", "",
         "PRETTY_NAME=\"Other\"\nVERSION_ID=\"1\"\n", {DistroInfo::Unknown, 0, 0, "", false, false}},
        {"red hat, nothing after minor", "CentOS release 7.9", "", "", {DistroInfo::Unknown, 0, 0, "", false, false}},
        {"suse 12 sp3",
         "", "SUSE Linux Enterprise Server 12 (x86_64)\nVERSION = 12\nPATCHLEVEL = 3\n", "",
         {DistroInfo::Suse, 12, 3, "SUSE Linux Enterprise Server 12 SP3", true, false}},
        {"suse 11", "", "SUSE Linux Enterprise Server 11 (x86_64)\nVERSION = 11\nPATCHLEVEL = 4\n", "",
         {DistroInfo::Suse, 11, 4, "SUSE Linux Enterprise Server 11 SP4", false, false}},
        {"suse without patch level", "", "SUSE Linux Enterprise Server 12 (x86_64)\nVERSION = 12\n",
         "PRETTY_NAME=\"x\"\nVERSION_ID=\"1\"\n", {DistroInfo::Unknown, 0, 0, "", false, false}},
        {"os-release one number", "", "", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n",
         {DistroInfo::Ubuntu, 12, 0, "Debian GNU/Linux 12 (bookworm)", true, false}},
        {"os-release sles", "", "",
         "NAME=\"SLES\"\nVERSION_ID=\"15.4\"\nID=\"sles\"\nID_LIKE=\"suse\"\nPRETTY_NAME=\"SUSE Linux Enterprise Server 15 SP4\"\n",
         {DistroInfo::Suse, 15, 4, "SUSE Linux Enterprise Server 15 SP4", true, false}},
        {"os-release rhel", "", "", "PRETTY_NAME=\"Red Hat Enterprise Linux 9.2 (Plow)\"\nID=\"rhel\"\nVERSION_ID=\"9.2\"\n",
         {DistroInfo::Redhat, 9, 2, "Red Hat Enterprise Linux 9.2 (Plow)", true, false}},
        {"os-release three numbers", "", "", "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\nVERSION_ID=\"22.04.3\"\n",
         {DistroInfo::Unknown, 0, 0, "", false, false}},
        {"amazon linux", "", "", "PRETTY_NAME=\"Amazon Linux 2\"\nVERSION_ID=\"2\"\nID=\"amzn\"\n",
         {DistroInfo::Ubuntu, 2, 0, "Amazon Linux 2", true, true}},
        {"version out of range", "", "", "PRETTY_NAME=\"Big\"\nVERSION_ID=\"99999999999.1\"\n",
         {DistroInfo::Ubuntu, 0, 0, "", true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        DistroInfo d(file("redhat-release", c.redhat), file("SuSE-release", c.suse), file("os-release", c.os));
        EXPECT_EQ(c.e.type, d.getDistroType());
        EXPECT_EQ(c.e.major, d.getDistroMajorVersion());
        EXPECT_EQ(c.e.minor, d.getDistroMinorVersion());
        EXPECT_EQ(c.e.name, d.getDistroName());
        EXPECT_EQ(c.e.ext4, d.hasExt4Support());
        EXPECT_EQ(c.e.amazon, d.isAmazonLinux());
        EXPECT_FALSE(d.hasSystemd());
    }
}

}  // namespace
