/*
 * Checks the error catalogue from both ends: the rows of the checked-in table file, and the texts
 * and codes that getQRNErrorMsg and convertZadozIradCode return. loadTable reads the file by
 * itself, so a lookup that disagrees with a row shows up as a failure. Other cases pin single
 * texts, the fallback for unlisted codes with its per-thread buffer, and the mapping of exit codes
 * to catalogue codes.
 */
#include "qrn/common/config/QRNErrors.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

// The code in decimal follows this text, so 88 gives a message ending in "= 88". As a bare prefix
// it also serves to recognise an unlisted code.
const std::string kPrefix = "No descriptive error message found for errorcode = ";

// The checked-in table, read independently of the generator.
std::map<int, std::string> loadTable()
{
    // The checks in this function are EXPECT, since GoogleTest's ASSERT macros need a function
    // that returns void.
    std::map<int, std::string> table;
    std::ifstream in(std::string(KDR_SOURCE_DIR) + "/qrn/common/config/data/error_catalogue.tsv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t tab = line.find('\t');
        EXPECT_NE(tab, std::string::npos) << line;
        std::string text = line.substr(tab + 1);
        EXPECT_TRUE(text.size() >= 2 && text.front() == '"' && text.back() == '"') << line;
        // Just the outer quotes are cut off and nothing between them is unescaped, so trailing
        // spaces stay part of the message. emplace refuses a code that is already in the map,
        // which turns a repeated row into a failure.
        EXPECT_TRUE(table.emplace(std::stoi(line.substr(0, tab)), text.substr(1, text.size() - 2)).second) << line;
    }
    return table;
}

// compare clamps the length to what s has, so an s shorter than p is unequal and gives false.
bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

} // namespace

TEST(ErrorCatalogue, TableHasEveryRangeComplete)
{
    const auto table = loadTable();
    EXPECT_EQ(table.size(), 2120u);
    struct Range { int low, high; size_t count; };
    // Both bounds are inclusive and the counts are exact, so adding or removing a row means
    // changing its range's count and the total. The nine counts add up to 2120.
    const Range ranges[] = {
        {0, 999, 803}, {1000, 1503, 295}, {5000, 5999, 750}, {6000, 6406, 33}, {8500, 10250, 23},
        {20007, 20036, 26}, {21001, 21126, 126}, {51001, 51054, 43}, {61001, 61021, 21},
    };
    size_t inRanges = 0;
    for (const Range& r : ranges) {
        size_t n = 0;
        for (const auto& e : table)
            if (e.first >= r.low && e.first <= r.high)
                ++n;
        EXPECT_EQ(n, r.count) << r.low << "-" << r.high;
        inRanges += n;
    }
    // The ranges do not overlap, so no row is counted twice, and equal totals mean that no code
    // lies outside them.
    EXPECT_EQ(inRanges, table.size());

    size_t colon = 0, noColon = 0, connector = 0, oracle = 0;
    for (const auto& e : table) {
        if (e.first < 5000 || e.first > 5999)
            continue;
        const std::string& m = e.second;
        // The prefix with the colon has to be tested first, because the shorter one below matches
        // those rows too. In the other order all 530 rows would land in noColon.
        if (startsWith(m, "Keldora Connector: "))
            ++colon;
        else if (startsWith(m, "Keldora Connector"))
            ++noColon;
        else if (startsWith(m, "Connector: "))
            ++connector;
        else if (startsWith(m, "Oracle: "))
            ++oracle;
    }
    EXPECT_EQ(colon, 504u);
    EXPECT_EQ(noColon, 26u);
    EXPECT_EQ(connector, 17u);
    EXPECT_EQ(oracle, 51u);

    for (const auto& e : table) {
        EXPECT_GE(e.second.size(), 7u) << e.first;
        EXPECT_LE(e.second.size(), 396u) << e.first;
        // Compares the lookup with the file for each row, so a change to the file that has not
        // reached the built-in table fails here.
        EXPECT_STREQ(getQRNErrorMsg(e.first), e.second.c_str()) << e.first;
    }
}

TEST(ErrorCatalogue, KnownCodesGiveTheirExactText)
{
    struct Case { int code; const char* text; };
    const Case cases[] = {
        {0, "Success"},
        {1, "Unclassified error"},
        {161, "Keldora Connector: Failed to launch backup script. Make sure script file has executable permission"},
        {1161, "Keldora Connector: NFS client packages are not installed on the host"},
        {1402, "The specified object could not be found."},
        {1499, "Could not get exclusive file lock"},
        {5001, "Keldora Connector: Encountered non-parsable XML command"},
        {5002, "Keldora Connector: Encountered unsupported command"},
        {5019, "Keldora Connector: Failed to start ZadozIrad process "},
        {5028, "Keldora Connector: Encountered malformed mount command "},
        {5076, "Keldora Connector: ZadozIrad failed with an unknown error code"},
        {5142, "Keldora Connector: Failed to prepare volumes"},
        {5163, "Keldora Connector: Failed to prepare volumes"},
        {5296, "Failed to mount the filesystem because it can't read the super block. Try to recover the filesystem "},
        {6403, "Keldora Connector: Unable to run specified command."},
        {8523, "Keldora Connector: Failed to crate certificate"},
        {10250, "Keldora Connector: POSTGRESQL script failed"},
        {21093, "undifferentiated Object Manager error"},
        {61001, "Quillset daemon failed to create connection"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(getQRNErrorMsg(c.code), c.text) << c.code;
    const std::string lvm = getQRNErrorMsg(5644);
    EXPECT_TRUE(startsWith(lvm, "Lvmetad service is running, please disable the service. Make sure to disable "
                                "lvmetad in /etc/lvm/lvm.conf."));
    // The prefix checked above has 106 characters, so this shows that the message goes on after it
    // and was not cut there.
    EXPECT_GT(lvm.size(), 110u);
}

TEST(ErrorCatalogue, SharedTextsStaySharedAcrossRanges)
{
    // Codes of one meaning, some in the appliance's range and some in the agent's: a reply
    // carrying either code must read the same.
    const std::pair<int, int> pairs[] = {
        {5142, 5163}, {5386, 5585}, {5611, 5612}, {5615, 5616}, {5721, 5723}, {718, 5070}, {1144, 5220},
    };
    for (const auto& p : pairs) {
        EXPECT_STREQ(getQRNErrorMsg(p.first), getQRNErrorMsg(p.second)) << p.first << " and " << p.second;
        EXPECT_FALSE(startsWith(getQRNErrorMsg(p.first), kPrefix)) << p.first;
    }
}

TEST(ErrorCatalogue, UnlistedCodesGiveTheFallback)
{
    // Mixes gaps inside the listed ranges, the code just past the last range, a negative code and
    // both ends of int, so the fallback has to print the sign and the full width.
    for (int code : {88, 98, 5298, 5299, 6402, 1413, -1, 61022, INT_MIN, INT_MAX})
        EXPECT_EQ(getQRNErrorMsg(code), kPrefix + std::to_string(code)) << code;
}

TEST(ErrorCatalogue, FallbackBufferBelongsToTheCallingThread)
{
    const char* mine = getQRNErrorMsg(88);
    // Listed codes must leave the fallback buffer alone, so the pointer taken for 88 still reads
    // 88 after these two calls.
    getQRNErrorMsg(0);
    getQRNErrorMsg(5001);
    EXPECT_EQ(std::string(mine), kPrefix + "88");

    std::string other;
    std::thread t([&other] {
        const char* p = getQRNErrorMsg(-42);
        for (int i = 0; i < 1000; ++i)
            getQRNErrorMsg(5000 + i);  // listed and unlisted codes, on this thread only
        // Copies the text while this thread still runs, because its buffer does not outlive it.
        other = p;
    });
    for (int i = 0; i < 1000; ++i)
        getQRNErrorMsg(99999);
    t.join();
    // mine was not assigned again, yet it reads the newer code: each fallback on a thread
    // overwrites the same buffer, so a caller that needs the text longer must copy it.
    EXPECT_EQ(std::string(mine), kPrefix + "99999");
    // The other thread's last unlisted code was among 5000..5999.
    EXPECT_TRUE(startsWith(other, kPrefix + "5")) << other;
}

TEST(CopyEngineCodes, ExitCodesMapToCatalogueCodes)
{
    struct Case { int exitCode; int code; };
    // The first rows have a code of their own. The rest, among them neighbours of mapped codes
    // such as 2, 10, 19 and 101 and the ends of int, share the general code 5076.
    const Case cases[] = {
        {0, 0}, {3, 5077}, {9, 5098}, {11, 5099}, {20, 5078}, {31, 5093}, {34, 5132}, {42, 5300}, {43, 5250},
        {46, 5301}, {47, 5302}, {52, 5257}, {59, 5264}, {63, 5271}, {65, 5275}, {67, 5280}, {69, 5290},
        {73, 5294}, {74, 5297}, {100, 5282}, {-1073741502, 5274},
        {1, 5076}, {2, 5076}, {10, 5076}, {19, 5076}, {66, 5076}, {75, 5076}, {99, 5076}, {101, 5076},
        {-1, 5076}, {INT_MIN, 5076}, {INT_MAX, 5076},
    };
    for (const Case& c : cases)
        EXPECT_EQ(convertZadozIradCode(c.exitCode), c.code) << c.exitCode;

    // Every exit code the engine has leads to a listed message.
    for (int exitCode = -1; exitCode <= 200; ++exitCode)
        EXPECT_FALSE(startsWith(getQRNErrorMsg(convertZadozIradCode(exitCode)), kPrefix)) << exitCode;
    // Follows the whole path from exit code to text: -1073741502 becomes 5274, and the catalogue
    // gives this message for it.
    EXPECT_STREQ(getQRNErrorMsg(convertZadozIradCode(-1073741502)),
                 "Keldora Connector: Zadozirad failed to start due to a host resource issue");
    EXPECT_STREQ(getQRNErrorMsg(convertZadozIradCode(100)),
                 "Keldora Connector: Zadozirad reached the specified onboarding timeout");
}
