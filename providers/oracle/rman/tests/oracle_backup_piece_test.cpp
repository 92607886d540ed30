/*
 * Checks the metadata XML of an OracleBackupPiece in both directions. One helper saves a piece and
 * parses the text into an XmlCommand tree, so the tests of the written form look at attributes and
 * children. The other wraps attribute text in a root element and loads it into a new piece, which
 * is how the reading rules are tried one value at a time. The round trip joins save and load on
 * the class itself. The tests share no state, as each builds its own pieces.
 */
#include <gtest/gtest.h>

#include "providers/oracle/host/tests/OracleTestKeys.h"

#include <memory>

#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/config/XmlCommand.h"

namespace {

// Saves the piece and hands the parsed tree to the caller, who owns it. The checks inside are
// EXPECT and not ASSERT because a fatal assertion needs a function that returns void, so a caller
// has to test the pointer itself before using it.
std::unique_ptr<XmlCommand> written(const OracleBackupPiece& piece)
{
    std::string xml;
    EXPECT_EQ(piece.saveAsMetaDataXml(xml), 0);
    // With a start position of 0, rfind can match only at the very beginning, so this is a
    // starts-with test.
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << xml;
    return std::unique_ptr<XmlCommand>(XmlCommand::deserialize(xml));
}

// A record nobody filled in still carries its numbers and flags, while unset texts such as the SID
// leave no attribute at all. Byte order puts capitals first: "BCT" leads the list, and
// "isASMInstance" precedes "israc" because 'A' sorts before 'r'.
TEST(OracleBackupPiece, DefaultRecordWritesTwelveAttributesInByteOrder)
{
    const auto root = written(OracleBackupPiece());
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "oraclebackupmetadata");
    // Copied into a vector of pairs so that the order is compared along with the names and values.
    std::vector<std::pair<std::string, std::string>> attrs(root->getAttributes().begin(), root->getAttributes().end());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"BCT", "false"},
        {"archivecompletiontime", "0"},
        {"availablelogstatingsize", "0"},
        {"completiontime", "0"},
        {"existinglogstatingsize", "0"},
        {"freelogstatingsize", "0"},
        {"incarnation", "0"},
        {"isASMInstance", "false"},
        {"israc", "false"},
        {"stagingdisksize", "0"},
        {"starttime", "0"},
        {"useomf", "false"},
    };
    EXPECT_EQ(attrs, expected);
    // The LogSequences element is written even when there are no ranges, and it is the only child
    // of the root.
    ASSERT_NE(root->children, nullptr);
    EXPECT_EQ(root->children->name, "LogSequences");
    EXPECT_EQ(root->children->children, nullptr);
    EXPECT_EQ(root->children->next, nullptr);
}

// Siblings hang together through next, so "last added first" means that the range of thread 2 is
// the first child and thread 1 follows it.
TEST(OracleBackupPiece, RangesAreWrittenLastAddedFirst)
{
    OracleBackupPiece piece;
    piece.addLogSeq(std::make_shared<LogSeq>("1", "10", "12", 100, 200));
    piece.addLogSeq(std::make_shared<LogSeq>("2", "20", "22", 300, 400));
    const auto root = written(piece);
    const XmlCommand* first = root->children->children;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(first->findValue("Thread", ""), "2");
    EXPECT_EQ(first->findValue("beginLSN", ""), "20");
    EXPECT_EQ(first->next->findValue("Thread", ""), "1");
    EXPECT_EQ(first->next->findValue("endPIT", ""), "200");
}

// Neighbouring members get different values, such as 10, 11 and 12 for the three log staging
// sizes, so that two attributes swapped in the writer or the reader would show up.
TEST(OracleBackupPiece, RoundTripKeepsEveryCarriedMember)
{
    OracleBackupPiece piece;
    piece.setSid("PROD");
    piece.setPrimarySid("PRIM");
    piece.setInstanceName("PROD1");
    piece.setTag("PROD_");
    piece.setRmanLogLocation("/var/kdr/log/PROD_rman.log");
    // ACE_Time_Value takes seconds and microseconds, while the record keeps milliseconds. 250000
    // microseconds come back as 250, and 999999 come back as 999: the rest is cut off, not rounded
    // up.
    piece.setStartTime(ACE_Time_Value(1700000000, 250000));
    piece.setCompletionTime(ACE_Time_Value(1700000100, 999999));
    piece.setCatalogDB(std::make_shared<CatalogDBInfo>("rcat", "rman", "s3cret"));
    piece.setUsername("sys");
    piece.setPassword("pw");
    // More than 32 bits can hold, so a narrower type anywhere on the way would change the number.
    piece.setStagingVDiskSize(107374182400ull);
    piece.setIncarnation(3);
    piece.setSpfilepath("/u01/spfile.ora");
    piece.setDBID("1234567");
    piece.setIsRAC(true);
    piece.setUseASM(true);
    piece.setArchiveCompletionTime(55);
    piece.setIsChild(true);
    piece.setExistingLogStagingSize(10);
    piece.setFreeLogStagingSize(11);
    piece.setAvailableLogStagingSize(12);
    piece.setBCT(true);
    piece.setFRA("/fra");
    piece.setASMInstance(true);
    piece.setOMF(true);
    piece.setNextFromTime("2026-01-01 00:00:00");
    piece.addLogSeq(std::make_shared<LogSeq>("1", "10", "12", 100, 200));
    std::string xml;
    piece.saveAsMetaDataXml(xml);
    // Neither password may stand in the written text as it was set. The second search includes the
    // quotes, since the two letters alone could turn up by chance inside an encoded value.
    EXPECT_EQ(xml.find("s3cret"), std::string::npos);
    EXPECT_EQ(xml.find("\"pw\""), std::string::npos);

    OracleBackupPiece back;
    EXPECT_EQ(back.loadFromMetaDataXml(xml), 0);
    EXPECT_EQ(back.getSid(), "PROD");
    EXPECT_EQ(back.getPrimarySid(), "PRIM");
    EXPECT_EQ(back.getInstanceName(), "PROD1");
    EXPECT_EQ(back.getTag(), "PROD_");
    EXPECT_EQ(back.getRmanLogLocation(), "/var/kdr/log/PROD_rman.log");
    EXPECT_EQ(back.startTimeMillis(), 1700000000ull * 1000 + 250);
    EXPECT_EQ(back.completionTimeMillis(), 1700000100ull * 1000 + 999);
    ASSERT_TRUE(back.getCatalogDB());
    EXPECT_EQ(back.getCatalogDB()->getDBName(), "rcat");
    EXPECT_EQ(back.getCatalogDB()->getUserName(), "rman");
    EXPECT_EQ(back.getCatalogDB()->getPassword(), "s3cret");
    EXPECT_EQ(back.getUsername(), "sys");
    EXPECT_EQ(back.getPassword(), "pw");
    EXPECT_EQ(back.getStagingVDiskSize(), 107374182400ull);
    EXPECT_EQ(back.getIncarnation(), 3);
    EXPECT_EQ(back.getSpfilepath(), "/u01/spfile.ora");
    EXPECT_EQ(back.getDBID(), "1234567");
    EXPECT_TRUE(back.isRAC());
    EXPECT_TRUE(back.useASM());
    EXPECT_TRUE(back.isChild());
    EXPECT_TRUE(back.bctOn());
    EXPECT_TRUE(back.isASMInstance());
    EXPECT_TRUE(back.useOMF());
    EXPECT_EQ(back.getFRA(), "/fra");
    EXPECT_EQ(back.getNextFromTime(), "2026-01-01 00:00:00");
    EXPECT_EQ(back.getExistingLogStagingSize(), 10u);
    EXPECT_EQ(back.getFreeLogStagingSize(), 11u);
    EXPECT_EQ(back.getAvailableLogStagingSize(), 12u);
    // Not everything set above comes back: the archive completion time was 55 and one log range
    // was added, yet the loaded piece has 0 and no ranges.
    EXPECT_EQ(back.getArchiveCompletionTime(), 0u);
    EXPECT_TRUE(back.getLogSeqVec().empty());
}

// Loads one root element holding the given attributes. The text is pasted in as it is, so callers
// supply the quotes and any XML escaping, and the load's return code is not looked at.
OracleBackupPiece read(const std::string& attrs)
{
    OracleBackupPiece piece;
    piece.loadFromMetaDataXml("<oraclebackupmetadata " + attrs + "/>");
    return piece;
}

TEST(OracleBackupPiece, ReaderRules)
{
    EXPECT_TRUE(read("israc=\"TRUE\"").isRAC());
    EXPECT_FALSE(read("israc=\"yes\"").isRAC());
    EXPECT_FALSE(read("israc=\"1\"").isRAC());
    // The staging disk size takes the leading digits and drops the rest, and an incarnation
    // without digits reads as 0.
    EXPECT_EQ(read("stagingdisksize=\"12abc\"").getStagingVDiskSize(), 12u);
    EXPECT_EQ(read("incarnation=\"x\"").getIncarnation(), 0);
    // A minus sign is no size or time: read as one it wraps round to nearly 2^64.
    struct {
        const char* value;
        // Sizes and times have separate expectations because they differ at the top of the range:
        // 2^64 - 1 is a valid size but gives 0 as a time.
        uint64_t size, millis;
    } numbers[] = {
        {"-5", 0, 0}, {" -1", 0, 0}, {"+7", 0, 0}, {"99999999999999999999999", 0, 0}, {"1500", 1500, 1500},
        {"18446744073709551615", 18446744073709551615ull, 0},
    };
    // Besides the signed values, the 23-digit number does not fit 64 bits and also reads as 0, not
    // as a clamped maximum.
    for (const auto& n : numbers) {
        for (const char* name : {"existinglogstatingsize", "freelogstatingsize", "availablelogstatingsize"}) {
            const OracleBackupPiece p = read(std::string(name) + "=\"" + n.value + "\"");
            const uint64_t got = std::string(name) == "existinglogstatingsize" ? p.getExistingLogStagingSize()
                                 : std::string(name) == "freelogstatingsize"   ? p.getFreeLogStagingSize()
                                                                               : p.getAvailableLogStagingSize();
            EXPECT_EQ(n.size, got) << name << "=" << n.value;
        }
        EXPECT_EQ(n.millis, read(std::string("starttime=\"") + n.value + "\"").startTimeMillis()) << n.value;
        EXPECT_EQ(n.millis, read(std::string("completiontime=\"") + n.value + "\"").completionTimeMillis()) << n.value;
    }
    // A password that was never encrypted is handed back as it stands.
    EXPECT_EQ(read("password=\"not-encrypted\"").getPassword(), "not-encrypted");
    // A catalog needs its password attribute and a user that is not empty, otherwise the pointer
    // stays null. A password that is there but cannot be decoded still gives a catalog, with an
    // empty password.
    EXPECT_FALSE(read("catalogdb=\"rcat\" cataloguser=\"rman\"").getCatalogDB());
    EXPECT_FALSE(read("catalogdb=\"rcat\" cataloguser=\"\" catalogpassword=\"x\"").getCatalogDB());
    const auto undecodable = read("catalogdb=\"rcat\" cataloguser=\"rman\" catalogpassword=\"!!\"").getCatalogDB();
    ASSERT_TRUE(undecodable);
    EXPECT_EQ(undecodable->getPassword(), "");
}

// Loading returns 0 for such text too, so the return code does not tell a caller whether anything
// was read. Members set earlier keep their values.
TEST(OracleBackupPiece, TextThatIsNotXmlChangesNothing)
{
    OracleBackupPiece piece;
    piece.setSid("KEEP");
    EXPECT_EQ(piece.loadFromMetaDataXml("not xml at all"), 0);
    EXPECT_EQ(piece.loadFromMetaDataXml(""), 0);
    EXPECT_EQ(piece.getSid(), "KEEP");
}

}  // namespace
