// Look-ups in the restore-init request (disk groups, previous mount, mount type, source
// SID and home, time zone, image age) and in the host's SID map.

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>

#include "providers/oracle/restore/OracleRestoreLookups.h"
#include "providers/oracle/restore/tests/RestoreTestSupport.h"

using namespace oracle_restore;
using restore_test::InstallDir;
using unix_test::LogCapture;

namespace {

// A request and what a look-up gives for it.
struct Case {
    // Owns its text because some requests are joined at run time; the expected values are
    // literals, so a pointer is enough.
    std::string request;
    const char* expected;
};

}  // namespace

// Each named volume replaces the one before it, within an app and across apps. In the long case
// the result goes from A to B to C, and the last app, whose volume has no name, doesn't clear it.
TEST(DiskgroupFromImage, LastAppWithAMountedVgNameWins)
{
    const Case cases[] = {
        {"", ""},
        {"<restore-init/>", ""},
        {"not xml", ""},
        {"<restore-init><applications><app><vol/><vol mountedvgname=\"DG2\"/></app></applications></restore-init>",
         "DG2"},
        {"<restore-init><applications><app><vol mountedvgname=\"A\"/><vol mountedvgname=\"B\"/></app>"
         "<other/><app><vol mountedvgname=\"C\"/></app><app><vol/></app></applications></restore-init>",
         "C"},
        // Only the root's first "applications" is read, and only its "app" children.
        {"<restore-init><applications><vol mountedvgname=\"X\"/></applications>"
         "<applications><app><vol mountedvgname=\"Y\"/></app></applications></restore-init>",
         ""},
        {"<restore-init><x><applications><app><vol mountedvgname=\"Y\"/></app></applications></x></restore-init>", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, getDiskgroupNameFromImage(c.request)) << c.request;

    // Set up after the loop, so the message can only come from the one call below.
    LogCapture log;
    getDiskgroupNameFromImage("<restore-init/>");
    EXPECT_TRUE(log.has("RestoreService.Oracle: could not get disk group name from the Image"));
}

TEST(PreviousAppMount, NameOfTheDiscoverSectionsApplication)
{
    // Two rules meet here. Within one list the first application with a name wins, so OLD1 beats
    // OLD2; across lists the later one wins, so B beats A. An application directly under discover,
    // outside a list, doesn't count.
    const Case cases[] = {
        {"", ""},
        {"<restore-init/>", ""},
        {"<restore-init><discover><applications><application/><application name=\"OLD1\"/>"
         "<application name=\"OLD2\"/></applications></discover></restore-init>",
         "OLD1"},
        {"<restore-init><discover><applications><application name=\"A\"/></applications>"
         "<applications><application name=\"B\"/></applications></discover></restore-init>",
         "B"},
        {"<restore-init><discover><application name=\"A\"/></discover></restore-init>", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, getPreviouseAppMountName(c.request)) << c.request;

    // The look-up logs what it found, and the request may carry passwords both as an attribute and
    // as a "password#value" entry within options. Neither value may reach the log.
    LogCapture log;
    EXPECT_EQ("OLD", getPreviouseAppMountName("<restore-init><discover><applications><application name=\"OLD\" "
                                              "password=\"s3cret\" options=\"password#hidden|x#y\"/>"
                                              "</applications></discover></restore-init>"));
    EXPECT_TRUE(log.has("getPreviouseAppMountName=OLD"));
    EXPECT_FALSE(log.has("s3cret")) << log.text();
    EXPECT_FALSE(log.has("hidden")) << log.text();
}

// Only the exact spelling "Diskgroup" counts, so LOWER is left out, as are the entity without a
// name and the database. DATA appears twice but is kept once, as the result is a set.
TEST(InbandDiskgroups, ExactDescriptionsOnTheStagingVolumesPath)
{
    const std::string path = "<hostObjectMetadata><backupHost><applicationsAndVolumesets><volumeSets><volumeSet>"
                             "<stagingVolumeGroup><stagingVolume><protectableEntities>";
    const std::string end = "</protectableEntities></stagingVolume></stagingVolumeGroup></volumeSet></volumeSets>"
                            "</applicationsAndVolumesets></backupHost></hostObjectMetadata>";
    // FRA sits in a second hostObjectMetadata with a fully valid path, so only its position keeps
    // it out of the result.
    const std::string request = "<restore-init>" + path +
                                "<entity entityDescription=\"Diskgroup\" entityName=\"DATA\"/>"
                                "<entity entityDescription=\"diskgroup\" entityName=\"LOWER\"/>"
                                "<entity entityDescription=\"Diskgroup\"/>"
                                "<entity entityDescription=\"Database\" entityName=\"ORCL\"/>"
                                "<entity entityDescription=\"Diskgroup\" entityName=\"DATA\"/>" +
                                end + path + "<entity entityDescription=\"Diskgroup\" entityName=\"FRA\"/>" + end +
                                "</restore-init>";
    // Filled beforehand to show that the look-up adds to the caller's set and doesn't empty it.
    std::set<std::string> found{"EARLIER"};
    EXPECT_EQ(0, processUniqueDiskgroups(request, found));
    EXPECT_EQ((std::set<std::string>{"DATA", "EARLIER"}), found) << "only the first hostObjectMetadata";

    std::set<std::string> none;
    // An empty request is an error and gives 1, while a readable request without disk groups gives
    // 0. The set stays empty in both cases, so the return code alone tells them apart.
    EXPECT_EQ(1, processUniqueDiskgroups("", none));
    EXPECT_EQ(0, processUniqueDiskgroups("<restore-init/>", none));
    EXPECT_TRUE(none.empty());
}

namespace {

// A request whose root carries root options and whose metadata lists applications.
std::string metadata(const std::string& rootOptions, const std::string& applications,
                     const std::string& root = "restore-init")
{
    // Empty root options leave the attribute out altogether instead of writing an empty one. The
    // applications text goes in as it is, directly under backupHost, so a caller must pass
    // well-formed elements.
    return "<" + root + (rootOptions.empty() ? "" : " policyoptions=\"" + rootOptions + "\"") +
           "><hostObjectMetadata><backupHost>" + applications + "</backupHost></hostObjectMetadata></" + root + ">";
}

}  // namespace

// Options are "key#value" entries joined by "|", and the value keeps its case, as "LOG" shows. The
// root's options count only under restore-init, while the applications are read under another root
// as well.
TEST(MountType, RootOptionsFirstThenTheLastApplicationOptions)
{
    // In the second case the root has options but not the key, so the applications are asked: the
    // first has no options, the second gives "dblog", and the third is no longer looked at. In the
    // third case there are two lists, and the later one wins with "log".
    const Case cases[] = {
        {metadata("quorvanetype#LOG|a#b", "<applications><application options=\"quorvanetype#db\"/></applications>"),
         "LOG"},
        {metadata("a#b", "<applications><application/><application options=\"quorvanetype#dblog\"/>"
                         "<application options=\"quorvanetype#db\"/></applications>"),
         "dblog"},
        {metadata("", "<applications><application options=\"quorvanetype#db\"/></applications>"
                      "<applications><application options=\"quorvanetype#log\"/></applications>"),
         "log"},
        // The first options-bearing application decides for its list, even without the key.
        {metadata("", "<applications><application options=\"x#y\"/><application options=\"quorvanetype#db\"/>"
                      "</applications>"),
         ""},
        {metadata("quorvanetype#log", "", "other-root"), ""},
        {metadata("", "<applications><application options=\"quorvanetype#log\"/></applications>", "other-root"),
         "log"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, getMountType(c.request)) << c.request;
}

// The applicationsAndVolumesets element must be present in the backupHost, even if empty, but the
// name comes from the applications list beside it. A list inside that element is not used, so
// INNER gives nothing.
TEST(SourceSid, DirectApplicationsOfABackupHostWithVolumeSets)
{
    // The first application with a name wins: the nameless one is passed over and SECOND is never
    // reached.
    const Case cases[] = {
        {metadata("", "<applicationsAndVolumesets/><applications><application/><application name=\"ORCL\"/>"
                      "<application name=\"SECOND\"/></applications>"),
         "ORCL"},
        {metadata("", "<applications><application name=\"ORCL\"/></applications>"), ""},
        {metadata("", "<applicationsAndVolumesets><applications><application name=\"INNER\"/></applications>"
                      "</applicationsAndVolumesets>"),
         ""},
        {"<restore-init/>", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, getSID(c.request)) << c.request;
}

// An application without a type or without a name passes that check; one that has them must match
// in any case. The first list thus skips the file system, the other database and the entry without
// a home, and stops at /u01/home1 before /u01/later.
TEST(OriginalOracleHome, MatchesOracleApplicationsByNameInAnyCase)
{
    const std::string request = metadata(
        "", "<applicationsAndVolumesets><applications>"
            "<application type=\"FileSystem\" name=\"orcl\" ORACLE_HOME=\"/fs\"/>"
            "<application type=\"oracle\" name=\"other\" ORACLE_HOME=\"/other\"/>"
            "<application type=\"Oracle\" name=\"orcl\"/>"
            "<application type=\"ORACLE\" name=\"orcl\" ORACLE_HOME=\"/u01/home1\"/>"
            "<application name=\"orcl\" ORACLE_HOME=\"/u01/later\"/>"
            "</applications><applications><application ORACLE_HOME=\"/anyname\"/></applications>"
            "</applicationsAndVolumesets>");
    EXPECT_EQ("/anyname", getOriginalOracleHome(request, "ORCL")) << "no name passes; the last list wins";
    // Cuts off the second list and closes the open elements by hand, to show the first list's own
    // result. The search text fits only the second list, because the first one's opening
    // application starts with its type attribute.
    EXPECT_EQ("/u01/home1",
              getOriginalOracleHome(request.substr(0, request.find("<applications><application ORACLE")) +
                                        "</applicationsAndVolumesets></backupHost></hostObjectMetadata></restore-init>",
                                    "ORCL"));
    EXPECT_EQ("", getOriginalOracleHome("", "ORCL"));
    EXPECT_EQ("", getOriginalOracleHome("<restore-init/>", "ORCL"));
}

TEST(SidMap, LinesWithExactlyTwoBlankSeparatedFields)
{
    InstallDir install;
    // Several blanks between the two names count as one separator, as in the first ORCL line, but
    // a blank at the start or end of a line makes it invalid.
    const std::string map = install.put("tmpdata/sidmap",
                                        "# image new\n"
                                        "ORCL    CLN\n"
                                        " LEAD X\n"
                                        "TRAIL X \n"
                                        "THREE A B\n"
                                        "\n"
                                        "orcl lower\n"
                                        "ORCL SECOND\n"
                                        "#ORCL COMMENTED\n"
                                        "PROD P2\n");
    EXPECT_EQ(map, sidMapPath());
    // The first match wins, so ORCL gives CLN and not SECOND. Names are compared with their case:
    // "orcl" has its own line and "Prod" has none. "#ORCL" finds nothing because a line starting
    // with "#" is a comment, not an entry.
    const struct {
        const char* oldsid;
        const char* newsid;
    } cases[] = {
        {"ORCL", "CLN"}, {"orcl", "lower"}, {"PROD", "P2"}, {"LEAD", "kept"}, {"TRAIL", "kept"},
        {"THREE", "kept"}, {"Prod", "kept"}, {"#ORCL", "kept"}, {"", "kept"},
    };
    for (const auto& c : cases) {
        // A preset value shows that a SID without an entry leaves the caller's value alone instead
        // of emptying it.
        std::string newsid = "kept";
        getSidFromFile(c.oldsid, newsid);
        EXPECT_EQ(c.newsid, newsid) << c.oldsid;
    }

    LogCapture log;
    std::string newsid;
    // PROD is on the map's last line, so all the invalid lines have been passed by the time it
    // matches. The empty line is reported like the others, while comment lines are skipped
    // silently.
    getSidFromFile("PROD", newsid);
    EXPECT_TRUE(log.has("Ignoring invalid line  LEAD X\n"));
    EXPECT_TRUE(log.has("Ignoring invalid line TRAIL X \n"));
    EXPECT_TRUE(log.has("Ignoring invalid line THREE A B\n"));
    EXPECT_TRUE(log.has("Ignoring invalid line \n"));
    EXPECT_TRUE(log.has("Using newsid P2 for oldsid PROD\n"));
    EXPECT_FALSE(log.has("COMMENTED"));

    // No map: nothing changes.
    std::string other = "kept";
    // A missing map is not an error: the caller's SID stays as it was.
    getSidFromFile("ORCL", other, install.file("tmpdata/none"));
    EXPECT_EQ("kept", other);
}

TEST(SourceTimezone, FirstBackupHost)
{
    // The first backupHost decides even without a time zone: the result is then 0 with an empty
    // zone, and its isdst is ignored. An empty hostObjectMetadata is passed over, though, so the
    // third case still finds EST. A host outside hostObjectMetadata doesn't count.
    const struct {
        const char* request;
        int rc;
        const char* tz;
        bool dst;
    } cases[] = {
        {"<r><hostObjectMetadata><backupHost timeZone=\"PST8PDT\" isdst=\"True\"/>"
         "<backupHost timeZone=\"UTC\"/></hostObjectMetadata></r>",
         0, "PST8PDT", true},
        {"<r><hostObjectMetadata><backupHost isdst=\"true\"/></hostObjectMetadata></r>", 0, "", false},
        {"<r><hostObjectMetadata/><hostObjectMetadata><backupHost timeZone=\"EST\"/></hostObjectMetadata></r>", 0,
         "EST", false},
        {"<r><backupHost timeZone=\"EST\"/></r>", 1, "untouched", true},
        {"not xml", 1, "untouched", true},
        {"", 1, "untouched", true},
    };
    for (const auto& c : cases) {
        // Both outputs start with values that a successful look-up changes in at least one place,
        // so the failing cases can show that nothing was written.
        std::string tz = "untouched";
        bool dst = true;
        EXPECT_EQ(c.rc, getSourceTimezoneInfo(c.request, tz, dst)) << c.request;
        EXPECT_EQ(c.tz, tz) << c.request;
        EXPECT_EQ(c.dst, dst) << c.request;
    }
}

namespace {

// Formats in the local time zone of the test's host. The look-up has to read the text the same
// way, or the ages below would be off by the zone's offset.
std::string localText(std::time_t t)
{
    // The text takes 19 characters and the terminator, well within the buffer.
    char buf[32];
    struct tm tm;
    ::localtime_r(&t, &tm);
    ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The first host's point is from 2001, more than 8000 days before the time used in the tests, so
// reading the wrong host could not go unnoticed.
std::string consistencyRequest(const std::string& point)
{
    return "<restore-init><hostObjectMetadata><backupHost consistencyPoint=\"2001-01-01 00:00:00\"/>"
           "<backupHost consistencyPoint=\"" +
           point + "\"/></hostObjectMetadata></restore-init>";
}

}  // namespace

TEST(ImageConsistencyTime, AgeInRoundedDaysAtLeastOne)
{
    // The current time is passed in, so the ages don't depend on when the test runs.
    const std::time_t now = 1700000000;
    // 6 hours are 0.25 days, which would round to 0 and are raised to 1; a point 48 hours in the
    // future also gives 1. 36 hours are 1.5 days and round up to 2. The pair 2.4 and 2.5 marks the
    // edge between 2 and 3.
    const struct {
        double hoursOld;
        int offset;
    } cases[] = {{6, 1}, {36, 2}, {2.4 * 24, 2}, {2.5 * 24, 3}, {-48, 1}, {0, 1}, {30 * 24, 30}};
    for (const auto& c : cases) {
        // 2.5 days are exactly 60 hours, or 216000 seconds, so the cast loses nothing and the case
        // stays right on the rounding edge.
        const std::string point = localText(now - static_cast<std::time_t>(c.hoursOld * 3600));
        std::string begin;
        int offset = -1;
        EXPECT_EQ(0, processImageConsistencyTime(consistencyRequest(point), begin, offset, now)) << c.hoursOld;
        EXPECT_EQ(c.offset, offset) << c.hoursOld;
        EXPECT_EQ(point, begin) << "the last backupHost, unchanged";
    }
}

TEST(ImageConsistencyTime, FailuresLeaveTheOutputs)
{
    // Besides a missing request and missing metadata, a "T" between date and time and an empty
    // point are refused. In the final case the last host has no point, and the valid one of the
    // host before it is not used instead.
    const std::string cases[] = {
        "",
        "<restore-init/>",
        consistencyRequest("2023-11-14T22:13:20"),
        consistencyRequest(""),
        "<restore-init><hostObjectMetadata><backupHost consistencyPoint=\"2023-11-14 22:13:20\"/><backupHost/>"
        "</hostObjectMetadata></restore-init>",
    };
    for (const std::string& request : cases) {
        // Neither preset can come from a success, which gives a date text and at least 1 day, so
        // any write before the failure would show.
        std::string begin = "untouched";
        int offset = -1;
        EXPECT_EQ(1, processImageConsistencyTime(request, begin, offset, 1700000000)) << request;
        EXPECT_EQ("untouched", begin);
        EXPECT_EQ(-1, offset);
    }
}
