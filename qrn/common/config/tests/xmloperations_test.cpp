/*
 * Guards the XML vocabulary from two sides: the table file with its names, kinds and texts, and
 * the string constants compiled into the program. loadTable turns the file into rows and groups,
 * and the first test compares counts over them, so an added, dropped or moved row shows up. The
 * second test compares selected constants with literal texts and does not use the table.
 */
#include "qrn/common/config/XmlOperations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct Row {
    std::string name, kind, text;
    bool extension;  // in a group that other subsystems added ("## + ...")
};

struct Table {
    // Heading text without the "## ", and the number of rows below it, in file order.
    std::vector<std::pair<std::string, size_t>> groups;
    std::vector<Row> rows;
};

Table loadTable()
{
    Table t;
    // If the file cannot be opened, the loop does not run and the table stays empty, which the
    // counts then report.
    std::ifstream in(std::string(KDR_SOURCE_DIR) + "/qrn/common/config/data/xml_vocabulary.tsv");
    std::string line;
    while (std::getline(in, line)) {
        // This has to come before the test for '#', or headings would be skipped as comments and
        // no group would ever start.
        if (line.rfind("## ", 0) == 0) {
            t.groups.emplace_back(line.substr(3), 0);
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        // A row is name, kind and quoted text, split at the first two tabs. With tabs at 4 and 11
        // the name is characters 0 to 3 and the kind characters 5 to 10.
        size_t a = line.find('\t'), b = line.find('\t', a + 1);
        EXPECT_TRUE(a != std::string::npos && b != std::string::npos) << line;
        std::string text = line.substr(b + 1);
        EXPECT_TRUE(text.size() >= 2 && text.front() == '"' && text.back() == '"') << line;
        // The heading was stored without "## ", so an added group now starts with "+ ". Rows above
        // the first heading belong to no group.
        const bool extension = !t.groups.empty() && t.groups.back().first.rfind("+ ", 0) == 0;
        t.rows.push_back(
            {line.substr(0, a), line.substr(a + 1, b - a - 1), text.substr(1, text.size() - 2), extension});
        if (!t.groups.empty())
            ++t.groups.back().second;
    }
    return t;
}

} // namespace

TEST(XmlVocabulary, TableMatchesTheProtocolCounts)
{
    const Table t = loadTable();
    size_t withText = 0, header = 0, local = 0, copies = 0, declared = 0;
    std::set<std::string> names;
    std::map<std::string, size_t> byText;
    for (const Row& r : t.rows) {
        // Stands before the skip below, so names must be unique across the added groups too.
        EXPECT_TRUE(names.insert(r.name).second) << r.name;
        if (r.extension)
            continue;
        // Declared rows stay out of the text counts but do count in their group: the group sizes
        // below add up to 1213, which is 1205 plus these 8.
        if (r.kind == "declared") {
            ++declared;
            continue;
        }
        ++withText;
        ++byText[r.text];
        header += r.kind == "header";
        local += r.kind == "local";
        copies += !r.kind.empty() && r.kind[0] == '=';
    }
    EXPECT_EQ(withText, 1205u);
    EXPECT_EQ(header, 25u);
    EXPECT_EQ(local, 5u);
    EXPECT_EQ(copies, 6u);
    EXPECT_EQ(declared, 8u);
    size_t sharedTexts = 0, sharingNames = 0;
    for (const auto& e : byText)
        if (e.second > 1) {
            ++sharedTexts;
            sharingNames += e.second;
        }
    // 343 names share 105 texts, so the 1205 rows hold 967 different texts (1205 - 343 + 105). A
    // text therefore does not identify its name.
    EXPECT_EQ(sharedTexts, 105u);
    EXPECT_EQ(sharingNames, 343u);

    const std::vector<size_t> groupSizes = {25, 10, 63, 36, 30, 26, 55, 11, 17, 53, 50, 25, 19, 41, 71, 69, 10,
                                            26, 28, 34, 19, 43, 47, 23, 39, 47, 62, 32, 108, 60, 12, 14, 8};
    // Groups that later subsystems add ("## + ...") come after the protocol's own.
    ASSERT_GE(t.groups.size(), groupSizes.size());
    for (size_t i = groupSizes.size(); i < t.groups.size(); ++i)
        EXPECT_EQ(0u, t.groups[i].first.rfind("+ ", 0)) << t.groups[i].first;
    for (size_t i = 0; i < groupSizes.size(); ++i)
        EXPECT_EQ(t.groups[i].second, groupSizes[i]) << t.groups[i].first;
}

TEST(XmlVocabulary, ConstantsCarryTheWireTexts)
{
    // The first member is a reference, so the constants themselves are compared. The literals are
    // what goes over the wire, so spellings such as "archiveLodMode" and "premanentUnmap" have to
    // stay exactly as they are. Two names may carry one text, as with "copy-start".
    const std::pair<const std::string&, const char*> cases[] = {
        {LOGICALCOMPONENTS_ELEMENT, "LogicalComponents"},
        {KVM_DESC_UUID, "vmuuid"},
        {JOB_CMD_RUN, "run"},
        {RESP_ATTR_VALUE_OK, "OK"},
        {HELLO_CONNECTOR_ELEMENT, "hello-connector"},
        {START_PKI_INITIALIZATION_ELEMENT, "agent-startinitialization"},
        {FINISH_PKI_INITIALIZATION_ELEMENT, "agent-finish-initialization"},
        {JOBSTART_ATTR_COPY, "copy-start"},
        {JOBSTART_ATTR_REMOTECOPY, "copy-start"},
        {ORACLE_BACKUP_OPTION_TAG, "rmantag"},
        {CLUSTER_NODE_VALIDATE_ELEMENT_ATTR_APPOPTIONS, "policyoptions"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_CTO, "cto"},
        {STORAGEMGMT_ATTR_NAS_MOUNT_PROP_READDIRPLUS, "cto"},
        {JOB_ATTR_SYSTEMPROPS_VMTYPE, "securitygroups"},
        {QUORVANE_BACKUP_TYPE_NONE, ""},
        {QUORVANE_CONSISTANCY_PIT, "consistancyPIT"},
        {ORACLE_ARCHIVELOG_MODE, "archiveLodMode"},
        {STORAGEMGMT_ATTR_PERMANENT_UNMAP, "premanentUnmap"},
        {POLICYOPTION_MORVANE_SCRIPTCREATETMO, "morvanecreatescriptimeout"},
        {JOBSTART_ATTR_MORVANECREATE, "morvanecreate"},
        {JOBSTART_ATTR_NAMEDCOPYREFRESH, "morvanerefresh"},
        {CUSTOMAPP_SAPHANA_SCALEOUT_CLUSTER, "SAPHANA Scaleout Cluster"},
        {DATAMOVER_SUBJOB_COMPONENTNAME, "datamoversubjob"},
        {CONNECTOR_CONFIGURATION, "connectorconfiguration"},
        {QUORVANE_LOG_SEQUENCE, "LogSequence"},
        {BACKUP_ELEMENT_STATS, "stats"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.first, c.second);
    // For these three names only a non-empty text is required; the text itself is not pinned down.
    EXPECT_FALSE(STORGAEMGMT_ATTR_SAP_CERT_NAME.empty());
    EXPECT_FALSE(PREFILGHT_CHECK_OP_REBALANCE.empty());
    EXPECT_FALSE(REPROVSTION_RESTORE.empty());
}
