// Oracle utilities: names, options, numbers, versions, files and owners, result tags.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/PSHelper.h"
#include "qrn/common/utils/EncHelper.h"
#include "providers/oracle/host/tests/OracleTestKeys.h"
#include "qrn/common/utils/EncKeys.h"

using unix_test::LogCapture;
using unix_test::TempDir;
namespace fs = std::filesystem;

// Names and zones are accepted by the characters they may hold, not by whether they exist. For
// database names this matters beyond this test: getSecretPath() builds a file path from one, so a
// slash or a blank must not get through.
TEST(OracleUtilNames, OracleNamesUsersAndZones)
{
    for (const char* ok : {"PROD", "prod_1", "A$B#C", "x+y-z", "9"})
        EXPECT_TRUE(OracleUtil::isValidOracleName(ok)) << ok;
    for (const char* bad : {"", "../x", "a b", "a;b", "a/b", "a'b", "a\nb"})
        EXPECT_FALSE(OracleUtil::isValidOracleName(bad)) << bad;
    // The longest database name accepted has 64 characters; user names have a lower limit, and 33
    // is already too long for them.
    EXPECT_TRUE(OracleUtil::isValidOracleName(std::string(64, 'a')));
    EXPECT_FALSE(OracleUtil::isValidOracleName(std::string(65, 'a')));
    // A user name may start with a letter or an underscore but not with a digit or a dash; a
    // leading dash could be taken for an option on a command line.
    for (const char* ok : {"oracle", "_grid", "a.b-c_d", "u1"})
        EXPECT_TRUE(OracleUtil::isValidOsUserName(ok)) << ok;
    for (const char* bad : {"", "oracle;id", "1abc", "-x", "a b", "a'b"})
        EXPECT_FALSE(OracleUtil::isValidOsUserName(bad)) << bad;
    EXPECT_FALSE(OracleUtil::isValidOsUserName(std::string(33, 'a')));
    // Commas, dots, slashes and signs are allowed because zone rules such as
    // EST5EDT,M3.2.0,M11.1.0 need them.
    for (const char* ok : {"US/Pacific", "UTC", "GMT+5", "EST5EDT,M3.2.0,M11.1.0", "Etc/GMT-3"})
        EXPECT_TRUE(OracleUtil::isValidTimeZone(ok)) << ok;
    for (const char* bad : {"", "US/Pacific;id", "a b", "$(id)", "x'y"})
        EXPECT_FALSE(OracleUtil::isValidTimeZone(bad)) << bad;
}

TEST(OracleUtilText, NumbersPathsAndVersions)
{
    EXPECT_FALSE(OracleUtil::isNumberStr(""));
    EXPECT_TRUE(OracleUtil::isNumberStr("007"));
    EXPECT_FALSE(OracleUtil::isNumberStr("12a"));
    EXPECT_EQ("/u01/app/", OracleUtil::normalizeDirctoryPathName("/u01/app/"));
    EXPECT_EQ("/u01/app/", OracleUtil::normalizeDirctoryPathName("/u01/app"));
    // A backslash at the end is replaced by the slash, not kept in front of it.
    EXPECT_EQ("/u01/app/", OracleUtil::normalizeDirctoryPathName("/u01/app\\"));
    // An empty path stays empty; adding the slash would turn it into the root directory.
    EXPECT_EQ("", OracleUtil::normalizeDirctoryPathName(""));
    EXPECT_EQ("/var/kdr/log/PROD_rman.log", OracleUtil::getDefaultRmanLog("PROD"));
    EXPECT_EQ("PROD_", OracleUtil::generateTag("PROD"));
    EXPECT_EQ("18446744073709551615", OracleUtil::toString(UINT64_MAX));

    const struct {
        const char *a, *b;
        int cmp;
    } versions[] = {
        {"11.2.0.4", "11.2.0.10", -1}, {"19", "19.0.0", 0}, {"12.2", "12.1.0.2", 1}, {"11.2", "11.2.0.0", 0},
        {"12.1.0.2", "12.1", 1},       {"12.1", "12.1.0.2", -1}, {"x.1", "0.1", 0},  {"", "", 0},
    };
    for (const auto& v : versions)
        EXPECT_EQ(v.cmp, OracleUtil::compareVers(v.a, v.b)) << v.a << " vs " << v.b;

    ACE_Time_Value t;
    EXPECT_EQ(-1, OracleUtil::toTimeValue("", t));
    ASSERT_EQ(0, OracleUtil::toTimeValue("1500", t));
    EXPECT_EQ(1500u, t.msec());
    // The prefix chooses the base: 010 is octal and gives 8, 0x10 is hexadecimal and gives 16. A
    // number padded with zeros therefore does not mean its decimal value.
    ASSERT_EQ(0, OracleUtil::toTimeValue("010", t));
    EXPECT_EQ(8u, t.msec());
    ASSERT_EQ(0, OracleUtil::toTimeValue("0x10", t));
    EXPECT_EQ(16u, t.msec());
    // No count of milliseconds: a minus sign, or more than a signed 64-bit count holds.
    for (const char* bad : {"-5", " -1", "-0x10", "9223372036854775808", "99999999999999999999999"}) {
        // Seven seconds are put in before each call, so the check afterwards shows that refused
        // text leaves the caller's value as it was.
        t = ACE_Time_Value(7, 0);
        EXPECT_EQ(-1, OracleUtil::toTimeValue(bad, t)) << bad;
        EXPECT_EQ(7000u, t.msec()) << bad;
    }
    // The largest signed 64-bit count is still accepted; one more is among the refused texts
    // above. Its last three digits are milliseconds, which leaves 9223372036854775 whole seconds.
    ASSERT_EQ(0, OracleUtil::toTimeValue("9223372036854775807", t));
    EXPECT_EQ(9223372036854775LL, static_cast<long long>(t.sec()));
}

TEST(OracleUtilOptions, CredentialsRolesAndServices)
{
    std::string user = "u0", password = "p0";
    // Without a password the call fails, and the password the caller already had stays in place.
    EXPECT_EQ(-1, OracleUtil::getCredentials("username#scott|other#1", user, password));
    EXPECT_EQ("p0", password);
    // In the form with # and | the password is given encrypted here and comes back decrypted; the
    // element form further down gives a clear one, which is returned as it stands.
    const std::string enc = EncHelper::encryptEncodeAes256("tiger");
    EXPECT_EQ(0, OracleUtil::getCredentials("username#scott|password#" + enc, user, password));
    EXPECT_EQ("scott", user);
    EXPECT_EQ("tiger", password);
    EXPECT_EQ(0, OracleUtil::getCredentials("<app username=\"u\" password=\"clear\"/>", user, password));
    EXPECT_EQ("clear", password);
    EXPECT_EQ(-1, OracleUtil::getCredentials("<app username=\"u\"/>", user, password));

    EXPECT_EQ("sysbackup", OracleUtil::getUserRole("userrole#sysbackup"));
    EXPECT_EQ("sysdg", OracleUtil::getUserRole("<app userrole=\"sysdg\"/>"));
    EXPECT_EQ("", OracleUtil::getUserRole("a#b"));
    EXPECT_EQ("L1", OracleUtil::getNamedListener("namedlistener#L1"));

    EXPECT_EQ("svcA", OracleUtil::serviceNameForAddress("clusternodes#nodeA:10.0.0.5:svcA:1", "10.0.0.5"));
    EXPECT_EQ("svcB", OracleUtil::serviceNameForAddress(
                          "clusternodes#nodeA:10.0.0.5:svcA:1,nodeB:10.0.0.6:svcB:2", "10.0.0.6"));
    EXPECT_EQ("", OracleUtil::serviceNameForAddress("clusternodes#nodeA:10.0.0.5:svcA:1", "10.0.0.9"));
    // The address is the second field, whole: neither a longer address nor another field holds it.
    EXPECT_EQ("svcA", OracleUtil::serviceNameForAddress(
                          "clusternodes#nodeB:10.0.0.50:svcB:1,nodeA:10.0.0.5:svcA:1", "10.0.0.5"));
    EXPECT_EQ("svcB", OracleUtil::serviceNameForAddress(
                          "clusternodes#nodeB:10.0.0.50:svcB:1,nodeA:10.0.0.5:svcA:1", "10.0.0.50"));
    EXPECT_EQ("", OracleUtil::serviceNameForAddress("clusternodes#10.0.0.5:10.0.0.6:svcA:1", "10.0.0.5"));
    EXPECT_EQ("", OracleUtil::serviceNameForAddress("clusternodes#nodeA:110.0.0.5:svcA:1", "10.0.0.5"));
    // Blanks around the value are removed.
    EXPECT_EQ("plain", OracleUtil::getServiceName("servicename# plain "));
}

// Options given as an element are read only when the text is one whole document: what the
// parser recovers of a broken one holds a value up to its flaw ("PROD&TEST" read as the
// service "PROD" of another database) or the attributes before a cut.
TEST(OracleUtilOptions, OptionsThatAreNoWholeDocumentGiveNoValue)
{
    // Each text has its own kind of flaw: a bare ampersand, a bare < in a value, a child that
    // leaves the element unclosed, a second root, text after the root, and a cut inside a value.
    // The attributes before the flaw are well formed, so a reader that kept what it had so far
    // would return them.
    const char* const broken[] = {
        "<app username=\"u\" password=\"clear\" servicename=\"PROD&TEST\" userrole=\"sysdg\" namedlistener=\"L1\" "
        "tnsadmindir=\"/u01/R&D\"/>",
        "<app username=\"u\" password=\"clear\" servicename=\"PROD\" userrole=\"sysdg\" namedlistener=\"L1\" "
        "tnsadmindir=\"/u01/tns\" other=\"a<b\"/>",
        "<app username=\"u\" password=\"clear\" servicename=\"PROD\" userrole=\"sysdg\" namedlistener=\"L1\" "
        "tnsadmindir=\"/u01/tns\"><child a=\"1\"/>",
        "<app username=\"u\" password=\"clear\" servicename=\"PROD\" userrole=\"sysdg\" namedlistener=\"L1\" "
        "tnsadmindir=\"/u01/tns\"/><app username=\"v\"/>",
        "<app username=\"u\" password=\"clear\" servicename=\"PROD\" userrole=\"sysdg\" namedlistener=\"L1\" "
        "tnsadmindir=\"/u01/tns\"/>junk",
        "<app username=\"u\" password=\"clear\" servicename=\"PROD\" userrole=\"sysdg\" namedlistener=\"L1\" "
        "tnsadmindir=\"/u01/tns",
    };
    for (const char* text : broken) {
        // Known values go in, so the comparison below shows that a failed call changes neither the
        // user nor the password.
        std::string user = "u0", password = "p0";
        EXPECT_EQ(-1, OracleUtil::getCredentials(text, user, password)) << text;
        EXPECT_EQ(std::make_pair(std::string("u0"), std::string("p0")), std::make_pair(user, password)) << text;
        EXPECT_EQ("", OracleUtil::getServiceName(text)) << text;
        EXPECT_EQ("", OracleUtil::getUserRole(text)) << text;
        EXPECT_EQ("", OracleUtil::getNamedListener(text)) << text;
    }

    // Whole documents still read, a declaration and escaped characters included.
    const char* const whole[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><app username=\"u\" password=\"p&amp;w\" "
        "servicename=\"PROD&amp;TEST\" userrole=\"sysdg\" namedlistener=\"L1\"/>\n",
        "  <app username=\"u\" password=\"p&amp;w\" servicename=\"PROD&amp;TEST\" userrole=\"sysdg\" "
        "namedlistener=\"L1\"><child/></app>",
    };
    // Blanks before the element, a line feed after it and a child inside it do not make a document
    // broken. &amp; has to come back as a single ampersand in the password and in the service
    // name.
    for (const char* text : whole) {
        std::string user, password;
        EXPECT_EQ(0, OracleUtil::getCredentials(text, user, password)) << text;
        EXPECT_EQ(std::make_pair(std::string("u"), std::string("p&w")), std::make_pair(user, password)) << text;
        EXPECT_EQ("PROD&TEST", OracleUtil::getServiceName(text)) << text;
        EXPECT_EQ("sysdg", OracleUtil::getUserRole(text)) << text;
        EXPECT_EQ("L1", OracleUtil::getNamedListener(text)) << text;
    }
}

TEST(OracleUtilFiles, DirectoriesModesAndOwners)
{
    TempDir dir;
    // With this umask, new entries would lose all rights for group and others. Finding 0755
    // afterwards proves that the mode is set explicitly. The umask belongs to the whole process,
    // so it is put back right after the two calls.
    const mode_t old = ::umask(077);
    EXPECT_TRUE(OracleUtil::prepareDirectory(dir.file("made")));
    EXPECT_TRUE(OracleUtil::prepareFile(dir.file("file")));
    ::umask(old);
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.file("made").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat(dir.file("file").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);

    // Neither a mode nor an owner is changed through a planted link.
    const std::string target = dir.write("target", "x");
    // Differs from the 0755 that both prepare calls set, so a change made through the link would
    // show.
    ASSERT_EQ(0, ::chmod(target.c_str(), 0600));
    fs::create_symlink(target, dir.file("link"));
    EXPECT_FALSE(OracleUtil::prepareFile(dir.file("link")));
    EXPECT_FALSE(OracleUtil::prepareDirectory(dir.file("link")));
    ASSERT_EQ(0, ::stat(target.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    // An empty path is nothing to do and counts as success, while an empty owner for an existing
    // path is an error.
    EXPECT_EQ(0, OracleUtil::changeOwnership("", "root"));
    EXPECT_EQ(5992, OracleUtil::changeOwnership(dir.file("made"), ""));
    ::setenv("KDR_TEST_TIMESCALE", "0.01", 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(5992, OracleUtil::changeOwnership(dir.file("made"), "no_such_user_kdr"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90)) << "two scaled retries";
    ::unsetenv("KDR_TEST_TIMESCALE");
    // Only root may give files to another user, so this part is left out for other accounts.
    if (::geteuid() == 0) {
        EXPECT_EQ(0, OracleUtil::changeOwnership(dir.file("link"), "nobody"));
        struct stat link;
        // lstat() looks at the link itself and stat() at its target. The link's owner must have
        // changed, while the target still belongs to root, who created it.
        ASSERT_EQ(0, ::lstat(dir.file("link").c_str(), &link));
        ASSERT_EQ(0, ::stat(target.c_str(), &st));
        EXPECT_EQ(0u, st.st_uid) << "the target keeps its owner";
        EXPECT_NE(0u, link.st_uid);
    }

    // Relative, so that the walk up ends at "a" inside the test's folder.
    fs::create_directories(dir.file("a/b/c"));
    // The working directory is shared by the whole process, so it is kept here and restored after
    // the call; the checks below use full paths.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    // One call sets the mode on every level of the path, not just on the last directory.
    EXPECT_EQ(0, OracleUtil::chdirmod("a/b/c", 0700));
    fs::current_path(cwd);
    for (const char* d : {"a", "a/b", "a/b/c"}) {
        ASSERT_EQ(0, ::stat(dir.file(d).c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 07777) << d;
    }

    // Starts with old content, so that an absent file is seen to empty the text. It still counts
    // as success, so the result alone does not tell absent from empty.
    std::string text = "junk";
    EXPECT_EQ(0, OracleUtil::getConfigFileContent(dir.file("missing"), text));
    EXPECT_EQ("", text);
    dir.write("conf", "a=b\n");
    EXPECT_EQ(0, OracleUtil::getConfigFileContent(dir.file("conf"), text));
    EXPECT_EQ("a=b\n", text);
    // This form works on a file the caller has opened: it leaves the file open, with its position
    // back at the start, and closing it remains the caller's task.
    FILE* f = std::fopen(dir.file("conf").c_str(), "r");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, OracleUtil::getConfigFileContent(f, text));
    EXPECT_EQ("a=b\n", text);
    EXPECT_EQ(0, std::ftell(f));
    std::fclose(f);
    OracleUtil::deletefile(dir.file("conf"));
    // Deleting the same file again must do no harm.
    OracleUtil::deletefile(dir.file("conf"));
    EXPECT_FALSE(fs::exists(dir.file("conf")));
}

TEST(OracleUtilHosts, AddressOfAWholeName)
{
    EXPECT_EQ("", OracleUtil::getIPAddressByName(""));
    // A name that is merely the beginning of a known one must not find its address, and an address
    // given as text is not treated as a name.
    EXPECT_EQ("", OracleUtil::getIPAddressByName("localhos"));
    EXPECT_EQ("", OracleUtil::getIPAddressByName("127.0.0.1"));
    EXPECT_FALSE(OracleUtil::isCSH("oracle;id"));
}

TEST(OracleUtilHosts, ClusterNodesAreNamedWhole)
{
    // The local name is simhost.example.com. A node matches with or without the domain and in any
    // case, but not when it is longer, like simhost10, or only a beginning, like sim. Words after
    // the node name make the line invalid, and the host name in the place of the instance does not
    // count.
    const struct {
        const char* line;
        const char* instance;  // nullptr: not an instance of this host
        bool running;
    } cases[] = {
        {"Instance PROD1 is running on node simhost", "PROD1", true},
        {"Instance PROD1 is running on node SIMHOST.example.com", "PROD1", true},
        {"Instance PROD2 is not running on node simhost", "PROD2", false},
        {"Instance PROD1 is running on node simhost10", nullptr, false},
        {"Instance PROD1 is running on node sim", nullptr, false},
        {"Instance simhost is running on node other", nullptr, false},
        {"Instance PROD1 is running on node simhost extra", nullptr, false},
        {"Database is running.", nullptr, false},
        {"", nullptr, false},
    };
    for (const auto& c : cases) {
        std::string instance;
        // Starts as the opposite of what is expected, so the check passes only if the call really
        // sets it.
        bool running = !c.running;
        const bool here = OracleUtil::instanceOnThisNode(c.line, "simhost.example.com", instance, running);
        EXPECT_EQ(c.instance != nullptr, here) << c.line;
        if (c.instance) {
            EXPECT_EQ(c.instance, instance) << c.line;
            EXPECT_EQ(c.running, running) << c.line;
        }
    }
    // An empty name on either side matches nothing, so a host whose name could not be found does
    // not claim every node.
    EXPECT_FALSE(OracleUtil::isThisNode("simhost", ""));
    EXPECT_FALSE(OracleUtil::isThisNode("", "simhost"));
}

TEST(OracleUtilBanner, ValuesAndBlocks)
{
    // Without block, each tag gives the one word after it, and the words are joined by line feeds:
    // "a x" gives a, and a tag with no word gives nothing. With block, everything up to the end
    // tag counts, or up to the end of the text if there is none; blanks are dropped, so DATA RECO
    // becomes DATARECO, and several blocks run together.
    const struct {
        const char* output;
        bool block;
        const char* result;
    } cases[] = {
        {"Connected.\nKDR_SEPARATOR_TAG=19.0.0.0.0\nDisconnected", false, "19.0.0.0.0"},
        {"KDR_SEPARATOR_TAG=a x KDR_SEPARATOR_TAG=b", false, "a\nb"},
        {"KDR_SEPARATOR_TAG=", false, ""},
        {"KDR_SEPARATOR_TAG= KDR_SEPARATOR_TAG=v", false, "v"},
        {"KDR_SEPARATOR_TAG=v \n\t ", false, "v"},
        {"noise KDR_SEPARATOR_TAG= DATA RECO KDR_ENDSEPARATOR_TAG more", true, "DATARECO"},
        {"KDR_SEPARATOR_TAG= a b", true, "ab"},
        {"KDR_SEPARATOR_TAG= a KDR_ENDSEPARATOR_TAG x KDR_SEPARATOR_TAG= b KDR_ENDSEPARATOR_TAG", true, "ab"},
        {"no tags at all", false, ""},
        {"no tags at all", true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, OracleUtil::processBanner(c.output, c.block)) << c.output;
}

TEST(OracleUtilDiag, LogfileContents)
{
    TempDir dir;
    LogCapture log;
    OracleUtil::logfileContents(dir.file("missing"));
    // The line of 101 dashes is written twice even when there is no file to show.
    const std::string separator(101, '-');
    EXPECT_EQ(2u, log.count(separator));
    EXPECT_TRUE(log.has("logfileContents gather log " + dir.file("missing")));
    EXPECT_TRUE(log.has("logfileContents log not found " + dir.file("missing")));
    EXPECT_FALSE(log.has("print log"));

    log.clear();
    dir.write("empty", "");
    // An empty file is treated as found: the messages for start and completion both appear, with
    // no content between them.
    OracleUtil::logfileContents(dir.file("empty"));
    EXPECT_TRUE(log.has("logfileContents print log " + dir.file("empty")));
    EXPECT_TRUE(log.has("logfileContents print log " + dir.file("empty") + " complete."));

    log.clear();
    // The first line ends in a carriage return and a line feed, the second in a line feed alone;
    // both have to be logged with just the line feed.
    dir.write("two", "first line\r\nsecond line\n");
    OracleUtil::logfileContents(dir.file("two"));
    EXPECT_TRUE(log.has("first line\n"));
    EXPECT_TRUE(log.has("second line\n"));
}

TEST(OracleSecretsPath, NamesAndTypes)
{
    // The path is made of the type and the name, with the case of the name kept, so PROD and prod
    // get different files.
    EXPECT_EQ("/var/kdr/log/.dp_PROD", PSHelper::getSecretPath("PROD", PSHelper::TYPE_DATABASE));
    EXPECT_EQ("/var/kdr/log/.cp_prod", PSHelper::getSecretPath("prod", PSHelper::TYPE_CATALOG));
    for (const char* bad : {"", "../x", "a/b", "a b"})
        EXPECT_EQ("", PSHelper::getSecretPath(bad, "dp")) << bad;
    // An unknown type gives an empty path just as an invalid name does, so a caller has to test
    // for that before opening the file.
    EXPECT_EQ("", PSHelper::getSecretPath("PROD", "xx"));
    // Text that cannot be decoded comes back unchanged, so a value stored in the clear can pass
    // through the same call.
    EXPECT_EQ("not base64!", OracleUtil::decrypt("not base64!"));
    EXPECT_EQ("pw", OracleUtil::decrypt(OracleUtil::encrypt("pw")));
    EXPECT_EQ("", OracleUtil::encrypt(""));
}
