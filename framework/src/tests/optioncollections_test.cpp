#include "framework/src/NameValueCollection.h"
#include "framework/src/RestoreLocations.h"

#include <gtest/gtest.h>

#include <memory>

#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/EncKeys.h"

namespace {

std::unique_ptr<XmlCommand> parse(const std::string& text)
{
    return std::unique_ptr<XmlCommand>(XmlCommand::deserialize(text));
}

class NameValueCollectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsigned char bf[16] = {}, aes[32], mac[64] = {};
        for (unsigned i = 0; i < sizeof aes; ++i)
            aes[i] = static_cast<unsigned char>(i * 7 + 3);
        EncKeys::instance().setClear(0x5a, bf, aes, mac);
    }
    void TearDown() override { EncKeys::instance().clear(); }
};

TEST_F(NameValueCollectionTest, ReadsChildrenFirstValueWinsEmptyCountsButIsAbsent)
{
    auto x = parse("<provisioning-options><sid>ORA1</sid><empty/><sid>ORA2</sid>"
                   "<Home type=\"plain\">/u01</Home></provisioning-options>");
    NameValueCollection c(x.get());
    EXPECT_EQ(3u, c.size());
    EXPECT_EQ("ORA1", c.find("sid", "d"));
    EXPECT_EQ("d", c.find("empty", "d"));
    EXPECT_EQ("/u01", c.find("Home", ""));
    EXPECT_EQ("", c.find("home", ""));  // names are case-sensitive
    EXPECT_EQ("none", c.find("missing", "none"));

    NameValueCollection none(nullptr);
    EXPECT_EQ(0u, none.size());
}

TEST_F(NameValueCollectionTest, SecretValuesAreHeldOnlyEncrypted)
{
    auto x = parse("<opts><password type=\"encrypt\">S3cret</password>"
                   "<other type=\"Encrypt\">plain</other><blank type=\"encrypt\"></blank></opts>");
    NameValueCollection c(x.get());
    const std::string stored = c.find("password", "");
    ASSERT_FALSE(stored.empty());
    EXPECT_NE("S3cret", stored);
    EXPECT_EQ(std::string::npos, stored.find("S3cret"));
    EXPECT_EQ("S3cret", EncHelper::decodeDecryptAes256(stored));
    for (const auto& kv : c.getCollection())
        EXPECT_EQ(std::string::npos, kv.second.find("S3cret")) << kv.first;
    EXPECT_EQ("plain", c.find("other", ""));  // the marker is case-sensitive
    EXPECT_EQ(3u, c.size());
    EXPECT_EQ("d", c.find("blank", "d"));

    // Copies carry the encrypted form too.
    NameValueCollection copy = c;
    EXPECT_EQ(stored, copy.find("password", ""));
}

TEST_F(NameValueCollectionTest, AddRemoveIgnoreEmptyNames)
{
    NameValueCollection c;
    c.add("", "x");
    c.add("a", "1");
    c.add("a", "2");
    EXPECT_EQ(1u, c.size());
    EXPECT_EQ("1", c.find("a", ""));
    c.remove("");
    c.remove("zz");
    EXPECT_EQ(1u, c.size());
    c.remove("a");
    EXPECT_EQ(0u, c.size());
}

TEST_F(NameValueCollectionTest, SubCollectionsFallBackToTheJobWideOptions)
{
    NameValueCollection job;
    job.add("retries", "3");
    job.add("mode", "fast");

    NameValueCollection perApp;
    perApp.add("mode", "safe");
    perApp.add("sid", "ORA1");
    job.addSubCollection("app1", perApp);

    // Pairs added to the job afterwards do not reach the stored copy.
    job.add("late", "x");

    NameValueCollection app1 = job.getSubCollection("app1");
    EXPECT_EQ("safe", app1.find("mode", ""));
    EXPECT_EQ("ORA1", app1.find("sid", ""));
    EXPECT_EQ("3", app1.find("retries", ""));
    EXPECT_EQ("", app1.find("late", ""));
    EXPECT_EQ(3u, app1.size());

    // A second sub-collection of the same name is dropped.
    NameValueCollection again;
    again.add("sid", "ORA9");
    job.addSubCollection("app1", again);
    EXPECT_EQ("ORA1", job.getSubCollection("app1").find("sid", ""));

    NameValueCollection unknown = job.getSubCollection("app2");
    EXPECT_EQ(job.getCollection(), unknown.getCollection());
    EXPECT_EQ("ORA1", unknown.getSubCollection("app1").find("sid", ""));  // its sub-collections too
    EXPECT_EQ(3u, job.size());  // sub-collections are not counted
}

TEST(RestoreLocations, ReadsVolumeAndFileRedirections)
{
    auto x = parse("<restore-locations>"
                   "<volume source=\"C:\\\" target=\"D:\\data\"/>"
                   "<volume source=\"/u02\" target=\"\"/>"
                   "<volume source=\"/u03\" target=\"E:\\\"/>"
                   "<file name=\"a.txt\" source=\"/u01/x\" target=\"/restore\"/>"
                   "<file name=\"b.txt\" source=\"\" target=\"/r\\\"/>"
                   "<other source=\"s\" target=\"t\"/>"
                   "</restore-locations>");
    RestoreLocations r(x.get());
    EXPECT_TRUE(r.isValid());
    EXPECT_TRUE(r.isVolumeLevel());
    EXPECT_TRUE(r.isFileLevel());
    EXPECT_FALSE(r.useSourceLocation());
    EXPECT_EQ(5u, r.size());
    EXPECT_EQ("D:\\data\\", r.find("C:\\"));
    EXPECT_EQ("", r.find("/u02"));
    EXPECT_EQ("E:\\", r.find("/u03"));
    EXPECT_EQ("/restore\\a.txt", r.find("/u01/x\\a.txt"));
    EXPECT_EQ("/restore\\a.txt", r.find("/U01/X\\A.TXT"));
    EXPECT_EQ("/r\\b.txt", r.find("\\b.txt"));
    EXPECT_EQ("", r.find("s"));
}

TEST(RestoreLocations, SourceLocationAndOtherElements)
{
    auto src = parse("<restore-locations usesourcelocation=\"true\"><volume source=\"a\" target=\"b\"/>"
                     "</restore-locations>");
    RestoreLocations r(src.get());
    EXPECT_TRUE(r.isValid());
    EXPECT_EQ(0u, r.size());
    EXPECT_FALSE(r.isVolumeLevel());
    EXPECT_FALSE(r.isFileLevel());

    r.setVolumeLevel();
    EXPECT_TRUE(r.isVolumeLevel());
    EXPECT_FALSE(r.useSourceLocation());
    EXPECT_FALSE(r.isValid());

    auto other = parse("<restore-options><volume source=\"a\" target=\"b\"/></restore-options>");
    RestoreLocations o(other.get());
    EXPECT_FALSE(o.isValid());
    EXPECT_EQ(0u, o.size());
    EXPECT_FALSE(RestoreLocations(nullptr).isValid());
}

TEST(RestoreLocations, AddFirstTargetWinsAndCopiesAreIndependent)
{
    RestoreLocations r;
    r.add("", "x");
    r.add("/a", "/b");
    r.add("/a", "/c");
    EXPECT_EQ(1u, r.size());
    EXPECT_EQ("/b", r.find("/A"));
    RestoreLocations copy = r;
    r.remove("/a");
    r.remove("");
    EXPECT_EQ(0u, r.size());
    EXPECT_EQ("/b", copy.find("/a"));
    copy.setCollection({{"/x", "/y"}});
    EXPECT_EQ("/y", copy.find("/x"));
    EXPECT_EQ("", copy.find("/a"));
}

}  // namespace
