/*
 * Exercises XmlConfigurator, which reads settings out of hyx.xml, and migrateLegacyXmlConfig,
 * which passes that file's port to a callback. A fixture gives each test its own temporary folder
 * and the path of the file in it. The tests put different things at that path, then check the
 * return code together with the values, since a failed parse must leave defaults behind. The
 * migration tests also check whether the file is still there afterwards.
 */
#include "qrn/common/config/XmlConfigurator.h"
#include "qrn/common/config/XmlFileParser.h"

#include "agentutils/ConnectorConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class LegacyConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/xmlconfigurator_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        hyx_ = dir_ + "/hyx.xml";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write(const std::string& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
    }
    bool exists(const std::string& path)
    {
        struct stat st;
        // lstat looks at the link itself, so a symbolic link counts as existing even when its
        // target is gone.
        return ::lstat(path.c_str(), &st) == 0;
    }

    std::string dir_;
    std::string hyx_;
};

// The callback holds a reference, so the config must outlive it. It returns what set returns,
// which is how the migration learns whether the port was stored.
std::function<bool(int)> storeIn(ConnectorConfig& config)
{
    return [&config](int port) { return config.set(ConnectorConfig::PORT, port); };
}

// Port 5106 is the value the rejected documents below would change to 7000, so this check also
// shows that nothing of them leaked through.
void expectDefaults(XmlConfigurator& c)
{
    EXPECT_EQ(c.get_identity(), "QRNPM_1");
    EXPECT_EQ(c.get_server_port(), 8373);
    EXPECT_EQ(c.get_port(), 5106);
    EXPECT_EQ(c.get_secret(), "");
    EXPECT_EQ(c.get_ps_ip(), "ip");
    EXPECT_EQ(c.get_ps_port(), 12345);
    EXPECT_EQ(c.get_om_ip(), "localhost");
    EXPECT_EQ(c.get_om_port(), 6630);
}

} // namespace

TEST_F(LegacyConfigTest, FilesThatAreNotReadGiveDefaults)
{
    XmlConfigurator c;
    EXPECT_EQ(c.parse_config(), -1);  // no folder configured: the current directory is never searched
    c.set_config_dir(dir_);
    EXPECT_EQ(c.parse_config(), -1);  // no file
    expectDefaults(c);

    ASSERT_EQ(::mkdir(hyx_.c_str(), 0700), 0);
    EXPECT_EQ(c.parse_config(), -1);  // a directory
    ::rmdir(hyx_.c_str());

    const std::string real = dir_ + "/real.xml";
    write(real, "<hyx><qrnpm><port value='7000'/></qrnpm></hyx>");
    // The target is a valid document with port 7000, so the -1 can come only from the link and not
    // from the content.
    ASSERT_EQ(::symlink(real.c_str(), hyx_.c_str()), 0);
    EXPECT_EQ(c.parse_config(), -1);  // a symbolic link is not followed
    ::unlink(hyx_.c_str());

    write(hyx_, "<other><qrnpm><port value='7000'/></qrnpm></other>");
    EXPECT_EQ(c.parse_config(), -1);  // no "hyx" element
    expectDefaults(c);

    // The port stands before the point where the text breaks off, yet it is not taken over: a
    // document counts as a whole or not at all.
    write(hyx_, "<hyx><qrnpm><port value='7000'/>");  // not well-formed
    EXPECT_EQ(c.parse_config(), -1);
    expectDefaults(c);

    EXPECT_EQ(c.parse_config(nullptr), -1);
    EXPECT_EQ(c.parse_config(std::string(1100, 'a').c_str()), -1);
}

TEST_F(LegacyConfigTest, ValuesAreFoundAnywhereInTheDocument)
{
    XmlConfigurator c;
    c.set_config_dir(dir_);
    write(hyx_, "<hyx><port value='1234'/></hyx>");
    EXPECT_EQ(c.parse_config(), 0);
    expectDefaults(c);  // without "qrnpm" nothing is read

    // Here "hyx" is not the root and the first port sits one level deeper than the second, so the
    // search has to descend into "deep" before it reaches 8000.
    write(hyx_,
          "<root><hyx><qrnpm>"
          "<deep><port value='7000'/></deep><port value='8000'/>"
          "<identity value='PM_9'/><pmport value='9000'/><secret value='s3'/>"
          "<hyx_persistence_service ip='192.0.2.10' port='12000'/><om ip='192.0.2.11' port='abc'/>"
          "</qrnpm></hyx></root>");
    EXPECT_EQ(c.parse_config(), 0);
    EXPECT_EQ(c.get_port(), 7000);  // first in document order
    EXPECT_EQ(c.get_identity(), "PM_9");
    EXPECT_EQ(c.get_server_port(), 9000);
    EXPECT_EQ(c.get_secret(), "s3");
    EXPECT_EQ(c.get_ps_ip(), "192.0.2.10");
    EXPECT_EQ(c.get_ps_port(), 12000);
    EXPECT_EQ(c.get_om_ip(), "192.0.2.11");
    // A value that is no number gives 0 and not the default 6630; the default is for a missing
    // value, as with the empty port element below.
    EXPECT_EQ(c.get_om_port(), 0);  // present but not a number

    write(hyx_, "<hyx><qrnpm><port/></qrnpm></hyx>");
    EXPECT_EQ(c.re_parse_config(), 0);
    EXPECT_EQ(c.get_port(), 5106);

    ::unlink(hyx_.c_str());
    // A failed re-read also resets: the PM_9 read from the earlier document must not survive.
    EXPECT_EQ(c.re_parse_config(), -1);
    expectDefaults(c);
}

TEST_F(LegacyConfigTest, MigrationMovesOnlyValidPorts)
{
    struct Case {
        const char* doc;
        // Tells whether a usable legacy document was found, not whether it held a valid port: port
        // 0 gives true, with 5106 kept and the file removed.
        bool found;
        const char* port;
        bool fileRemains;
    };
    const Case cases[] = {
        {"<hyx><qrnpm><port value='7000'/></qrnpm></hyx>", true, "7000", false},
        {"<hyx><qrnpm><port value='65535'/></qrnpm></hyx>", true, "65535", false},
        {"<hyx><qrnpm/></hyx>", true, "5106", false},
        {"<hyx><qrnpm><port value='0'/></qrnpm></hyx>", true, "5106", false},
        {"<hyx><qrnpm><port value='65536'/></qrnpm></hyx>", true, "5106", false},
        {"<hyx><qrnpm><port value='-5'/></qrnpm></hyx>", true, "5106", false},
        {"<hyx><qrnpm><port value='x1'/></qrnpm></hyx>", true, "5106", false},
        // Past 32 bits: cut to an int these would read as 80 and 6106.
        {"<hyx><qrnpm><port value='4294967376'/></qrnpm></hyx>", true, "5106", false},
        {"<hyx><qrnpm><port value='-4294961190'/></qrnpm></hyx>", true, "5106", false},
        {"<nothyx/>", false, "5106", true},
        {nullptr, false, "5106", false},
    };
    // The stored configuration is deleted before each case; otherwise the 7000 stored by the first
    // case could show up where 5106 is expected.
    for (const Case& c : cases) {
        ::unlink((dir_ + "/connector.conf").c_str());
        if (c.doc != nullptr)
            write(hyx_, c.doc);
        ConnectorConfig config;
        config.init(dir_, true);
        EXPECT_EQ(migrateLegacyXmlConfig(dir_, storeIn(config)), c.found) << (c.doc ? c.doc : "no file");
        EXPECT_EQ(config.getValue(ConnectorConfig::PORT), c.port) << (c.doc ? c.doc : "no file");
        EXPECT_EQ(exists(hyx_), c.fileRemains) << (c.doc ? c.doc : "no file");
        ::unlink(hyx_.c_str());
    }
}

TEST_F(LegacyConfigTest, MigrationKeepsTheFileWhenThePortCannotBeStored)
{
    write(hyx_, "<hyx><qrnpm><port value='7000'/></qrnpm></hyx>");
    ConnectorConfig readOnly;
    readOnly.init(dir_, false);
    // The result is still true because the document was found. Only the refused store keeps the
    // file, so the port is not lost.
    EXPECT_TRUE(migrateLegacyXmlConfig(dir_, storeIn(readOnly)));
    EXPECT_TRUE(exists(hyx_));

    const std::string real = dir_ + "/real.xml";
    ::unlink(hyx_.c_str());
    write(real, "<hyx><qrnpm><port value='7000'/></qrnpm></hyx>");
    ASSERT_EQ(::symlink(real.c_str(), hyx_.c_str()), 0);
    ConnectorConfig config;
    config.init(dir_, true);
    // A link is treated as if no document were there: nothing is stored, and neither the link nor
    // its target is removed.
    EXPECT_FALSE(migrateLegacyXmlConfig(dir_, storeIn(config)));
    EXPECT_TRUE(exists(hyx_));
    EXPECT_TRUE(exists(real));
    EXPECT_EQ(config.getValue(ConnectorConfig::PORT), "5106");
}
