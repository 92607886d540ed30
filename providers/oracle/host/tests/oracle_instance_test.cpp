// The Oracle instance entity: protectability, login records, entity XML, member
// records and the query-name table.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <memory>

#include "providers/oracle/host/OracleInstInfo.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleQueryRepository.h"
#include "qrn/common/config/XmlCommand.h"

// The rows expect the major version to be the number that stands between a blank and the first
// dot: "Release 11.2.0.4.0" gives 11, while "11.2.0.4.0", with no blank ahead of it, gives 0. A
// non-zero major version is not enough to be protectable, since "Rel 9.2.0" gives 9 and is still
// refused. Text with no dot, with letters before the dot or with nothing before it must give 0 and
// not fail.
TEST(OracleInstanceProtect, VersionBannerRule)
{
    const struct {
        const char* version;
        bool protectable;
        // This is checked through the static majorVersionOf on the bare text, while the flag above
        // goes through an instance that has been given the same text. A change to the parsing
        // therefore shows up apart from a change to the protectability rule.
        int major;
    } cases[] = {
        {"Oracle Database 19c Enterprise Edition Release 19.0.0.0.0", true, 19},
        {"Release 11.2.0.4.0", true, 11},
        {"11.2.0.4.0", false, 0},
        {"no dot at all", false, 0},
        {"Rel 9.2.0", false, 9},
        {"abc.1", false, 0},
        {".1", false, 0},
    };
    // A new instance is built for each row, so the version of one row can't carry over into the
    // verdict on the next.
    for (const auto& c : cases) {
        OracleInstance db("PROD");
        db.setVersion(c.version);
        EXPECT_EQ(c.protectable, db.isProtectable()) << c.version;
        EXPECT_EQ(c.major, OracleInstance::majorVersionOf(c.version)) << c.version;
    }
    // The log mode is compared with its case: "archivelog" must count as not archiving, and only
    // the capital form turns the mode on. The standby checks below are looser about case, so the
    // two comparisons can't share one helper without changing a result.
    OracleInstance db("PROD");
    db.setLogMode("archivelog");
    EXPECT_FALSE(db.isRunningArchiveMode());
    db.setLogMode("ARCHIVELOG");
    EXPECT_TRUE(db.isRunningArchiveMode());
    // Lower case is accepted here for the role, and "mounted" for the open mode further down. The
    // active standby verdict needs both values, so the role has to be set before the first check.
    db.setDatabaseRole("physical standby");
    db.setOpenMode("READ ONLY WITH APPLY");
    EXPECT_TRUE(db.isActiveStandby());
    // Only the open mode changes at this step; the role set earlier still holds. The same physical
    // standby thus moves from active to non-active purely because it is now mounted.
    db.setOpenMode("mounted");
    EXPECT_TRUE(db.isNoneActiveStandby());
}

// Pins the login record character by character. It is one text in double quotes with six fields
// split by bars: the connect text, the Oracle home, the entity name, the instance name, "os" or
// "db", and the named listener. Empty fields keep their place, so a record without a listener ends
// in a bar before the closing quote. Code that splits the record by position depends on that.
TEST(OracleInstanceLogin, Records)
{
    struct Case {
        const char* what;
        bool osAuth;
        const char *role, *service, *instance, *local, *primary, *listener;
        // These go straight to getLoginString as its second and third arguments. They only ask for
        // a kind of service; whether the local one is used also depends on its name being
        // non-empty, as the fall-through rows show.
        bool useLocal, usePrimary;
        const char* record;
    };
    // For database logins the name after the @ is picked in order: the local service if asked for
    // and not empty, the primary node's service if asked for, the service name, the instance name,
    // and last the entity name. With local "", primary "prim" and both flags on, the result is
    // "scott/xxx@prim". Asking for the primary node also overrides OS authentication: the record
    // then carries user and password fields and says "db". An empty role becomes "as sysdba",
    // except in that one case, where the role clause is left out entirely.
    const Case cases[] = {
        {"os auth ignores user, role and service", true, "sysbackup", "svc", "PROD1", "", "", "", false, false,
         "\"/ as sysdba|/u01/h|PROD|PROD1|os|\""},
        {"db user with default role", false, "", "svc", "PROD1", "", "", "L1", false, false,
         "\"scott/xxx@svc as sysdba|/u01/h|PROD|PROD1|db|L1\""},
        {"db user with role, instance as service", false, "sysbackup", "", "PROD1", "", "", "", false, false,
         "\"scott/xxx@PROD1 as sysbackup|/u01/h|PROD|PROD1|db|\""},
        {"entity name as service and instance", false, "", "", "", "", "", "", false, false,
         "\"scott/xxx@PROD as sysdba|/u01/h|PROD|PROD|db|\""},
        {"primary node from an os login drops the empty role", true, "", "svc", "PROD1", "", "prim", "", false, true,
         "\"scott/xxx@prim|/u01/h|PROD|PROD1|db|\""},
        {"primary node from a db login keeps it", false, "", "svc", "PROD1", "", "prim", "", false, true,
         "\"scott/xxx@prim as sysdba|/u01/h|PROD|PROD1|db|\""},
        {"empty local service falls through to primary", false, "", "svc", "PROD1", "", "prim", "", true, true,
         "\"scott/xxx@prim as sysdba|/u01/h|PROD|PROD1|db|\""},
        {"local service first", false, "", "svc", "PROD1", "loc", "prim", "", true, true,
         "\"scott/xxx@loc as sysdba|/u01/h|PROD|PROD1|db|\""},
        {"empty local service, no primary: service", false, "", "svc", "PROD1", "", "", "", true, false,
         "\"scott/xxx@svc as sysdba|/u01/h|PROD|PROD1|db|\""},
    };
    for (const auto& c : cases) {
        // The password is a recognisable word so that the search at the end of the loop can tell
        // whether it reached the record. The expected texts hold "xxx" in its place.
        OracleInstance db("PROD", "scott", "tiger");
        db.setOSAuth(c.osAuth);
        db.setUserRole(c.role);
        db.setServiceName(c.service);
        db.setInstanceName(c.instance);
        db.setLocalService(c.local);
        db.setPrimaryNodeServiceName(c.primary);
        db.setNamedListener(c.listener);
        db.setOracleHome("/u01/h");
        // The first argument is false in every row, and with it the record must show the mask and
        // not the password. The connect text is otherwise the same shape, user, slash, password,
        // so the mask does not shift any field.
        const std::string record = db.getLoginString(false, c.useLocal, c.usePrimary);
        EXPECT_EQ(c.record, record) << c.what;
        // This repeats part of the exact comparison on purpose: if the expected texts are ever
        // edited to follow a new format, a password that slips into any field still fails here.
        EXPECT_EQ(std::string::npos, record.find("tiger")) << c.what;
    }
}

namespace {

// Saves the entity and parses the result, so the tests compare attributes and children instead of
// raw text. The parse can yield null, which is why callers assert on the pointer before they use
// it. The save is checked with EXPECT because the ASSERT macros of GoogleTest return without a
// value and can't be used in a function that returns one.
std::unique_ptr<XmlCommand> xmlOf(OracleInstance& db)
{
    std::string xml;
    EXPECT_EQ(0, db.saveAsXml(xml));
    // deserialize hands back a raw pointer; wrapping it at once makes the caller the owner and
    // frees the tree when the test ends or gives up early.
    return std::unique_ptr<XmlCommand>(XmlCommand::deserialize(xml));
}

// Follows the next links from the first child, so the names come out in document order and a
// comparison with a vector checks order as well as presence. A null element gives an empty list,
// which lets a findChild result be passed in directly: a missing element then fails the comparison
// instead of crashing the run.
std::vector<std::string> childNames(XmlCommand* e)
{
    std::vector<std::string> names;
    for (XmlCommand* c = e ? e->children : nullptr; c; c = c->next)
        names.push_back(c->name);
    return names;
}

// Looks a key up without adding it, and returns a marker that names the key when it is absent. A
// missing attribute therefore can't be mistaken for one with an empty value, and the failure
// message tells which key was not written.
std::string attr(const XmlCommand::AttrMap& a, const std::string& key)
{
    auto it = a.find(key);
    return it == a.end() ? "<missing " + key + ">" : it->second;
}

}  // namespace

// Works in two passes over one instance: first a plain database, then the same one made clustered,
// with members and a log sequence. Each pass saves anew, so the second also shows that a save
// reflects the state at that moment.
TEST(OracleInstanceXml, AttributesAndChildren)
{
    OracleInstance db("PROD");
    db.setVersion("Release 19.0.0.0.0");
    db.setLogMode("ARCHIVELOG");
    // These three sizes feed three attributes. The used size is derived, 1000 allocated minus 300
    // free giving 700, while the allocated and the maximum size are written as they were set.
    db.setTotalCurrentSize(1000);
    db.setFreeSize(300);
    db.setTotalMaxSize(5000);
    db.setOracleHome("/u01/h");
    db.setInstanceTZ("US/Pacific");
    auto root = xmlOf(db);
    ASSERT_TRUE(root);
    // These attributes belong to the first document. The root is replaced further down, which
    // destroys that tree, so the later checks fetch the attributes through root again and this
    // name must not be used after that point.
    const auto& a = root->getAttributes();
    // The key is matched letter by letter as it is spelled here. Whoever reads the XML sees the
    // same spelling, so it can't be altered on one side alone.
    EXPECT_EQ("true", attr(a, "archiveLodMode"));
    // No incarnation was set on this instance, so -1 is what an unset one looks like in the XML.
    // Unlike the empty texts below, it is written out and not left away.
    EXPECT_EQ("-1", attr(a, "incarnation"));
    EXPECT_EQ("700", attr(a, "Application-size"));
    EXPECT_EQ("1000", attr(a, "Application-Allocated-Size"));
    EXPECT_EQ("5000", attr(a, "Application-Reserved-size"));
    EXPECT_EQ("/u01/h", attr(a, "ORACLE_HOME"));
    // Never set, so empty; the serializer leaves empty attributes out.
    EXPECT_EQ(0u, a.count("db_name"));
    EXPECT_EQ(0u, a.count("db_unique_name"));
    EXPECT_EQ("US/Pacific", attr(a, "DBTimeZone"));
    EXPECT_EQ("false", attr(a, "isclustered"));
    // The attribute is absent as long as the instance is neither clustered nor on ASM; the second
    // pass sets both and expects a value.
    EXPECT_EQ(0u, a.count("powerfactor"));
    EXPECT_EQ("true", attr(a, "isprotectable"));
    // The log sequence element is written even when there are no sequences, whereas the cluster
    // element appears only in the second pass. A reader can rely on the first being there but has
    // to test for the second.
    EXPECT_EQ(std::vector<std::string>{"LogSequences"}, childNames(root.get()));

    db.setClustered(true);
    db.setASMInstance(true);
    // The members go in as numbers 1, 3 and 2, and number 3 has no name. That mix checks both the
    // order of the output and the treatment of a nameless member in one go.
    db.addRACInstance(std::make_shared<RACInstance>("PROD1", 1, "n1", "10.0.0.1"));
    db.addRACInstance(std::make_shared<RACInstance>("", 3, "n3", "10.0.0.3"));
    db.addRACInstance(std::make_shared<RACInstance>("PROD2", 2, "n2", "10.0.0.2"));
    db.setLogSequences({std::make_shared<LogSeq>("1", "10", "20", 1, 2)});
    root = xmlOf(db);
    ASSERT_TRUE(root);
    EXPECT_EQ("11", attr(root->getAttributes(), "powerfactor"));
    EXPECT_EQ((std::vector<std::string>{"LogSequences", "RAC-Config"}), childNames(root.get()));
    XmlCommand* rac = root->findChild("RAC-Config");
    // Stops the test if the element is missing, because the loop below reads its children through
    // this pointer.
    ASSERT_NE(nullptr, rac);
    std::vector<std::string> members;
    for (XmlCommand* c = rac->children; c; c = c->next)
        members.push_back(attr(c->getAttributes(), "name") + "@" + attr(c->getAttributes(), "number"));
    // The nameless member 3 leaves no entry at all, although it has a number, a host and an
    // address: the empty name alone is what drops it. Of the other two, PROD1 was added first and
    // comes out last.
    EXPECT_EQ((std::vector<std::string>{"PROD2@2", "PROD1@1"}), members);
    EXPECT_EQ(1u, childNames(root->findChild("LogSequences")).size());
    // A bare application element is refused with -1, so an entity can't be filled from XML that
    // carries none of its attributes.
    EXPECT_EQ(-1, db.loadFromXml("<application/>"));
}

// Names and paths come back to the appliance as they were, whatever they hold; a NUL
// ends a text (XML cannot carry one).
TEST(OracleInstanceXml, HostileTextsComeBackAsTheyWere)
{
    const struct {
        const char* what;
        // Held as std::string and not as char pointers because the NUL row needs its length: the
        // three characters a, NUL, b are built with an explicit count, and a plain literal would
        // already have ended at the a. The second text is what the parse must return, and differs
        // from the first only in that row.
        std::string text, back;
    } cases[] = {
        {"quotes", "a\"b'c", "a\"b'c"},
        {"markup", "</application><x a=\"1\">&amp;", "</application><x a=\"1\">&amp;"},
        {"line breaks and tab", "a\nb\r\nc\td", "a\nb\r\nc\td"},
        {"record separators", "a|b;c,d", "a|b;c,d"},
        {"UTF-8", "/u01/\xc3\xa9t\xc3\xa9", "/u01/\xc3\xa9t\xc3\xa9"},
        {"64 KiB", std::string(65536, 'p'), std::string(65536, 'p')},
        {"NUL", std::string("a\0b", 3), "a"},
    };
    for (const auto& c : cases) {
        OracleInstance db(c.text);
        db.setOracleHome(c.text);
        db.setInstanceName(c.text);
        db.setOracleUser(c.text);
        db.setDatabaseRole(c.text);
        db.setVersion(c.text);
        db.setInstanceTZ(c.text);
        // The member added next is written inside the cluster element, so the instance is marked
        // as clustered first; the checks at the end of the loop need that element.
        db.setClustered(true);
        db.addRACInstance(std::make_shared<RACInstance>(c.text, 1, c.text, c.text));
        std::string xml;
        ASSERT_EQ(0, db.saveAsXml(xml)) << c.what;
        // Checked on the raw text before parsing, so that a lenient parser can't hide a document
        // that is badly formed.
        EXPECT_TRUE(XmlCommand::isWellFormed(xml)) << c.what;
        std::unique_ptr<XmlCommand> root(XmlCommand::deserialize(xml));
        ASSERT_TRUE(root) << c.what;
        // The type is a fixed value that none of the setters touched. In the markup row the text
        // contains a closing application tag, and finding the type intact shows that the root is
        // still the entity's own element.
        EXPECT_EQ("Oracle", attr(root->getAttributes(), "type")) << c.what;
        for (const char* key : {"name", "ORACLE_HOME", "instance_name", "oracleuser", "databaserole", "version",
                                "DBTimeZone"})
            EXPECT_EQ(c.back, attr(root->getAttributes(), key)) << c.what << ": " << key;
        XmlCommand* rac = root->findChild("RAC-Config");
        // The order of the two tests matters: the children are read only when the element was
        // found. The loop below then reads the first child without testing again.
        ASSERT_TRUE(rac && rac->children) << c.what;
        for (const char* key : {"name", "hostname", "hostip"})
            EXPECT_EQ(c.back, attr(rac->children->getAttributes(), key)) << c.what << ": member " << key;
    }
}

// The used size is what the appliance reads as the database's size: the two figures come
// from separate runs, and free space read after a tablespace was added can exceed the
// allocated size read before it.
TEST(OracleInstanceXml, UsedSizeNeverWrapsBelowZero)
{
    // The last row expects that very number as a genuine result, since the largest value minus 0
    // free is itself. The clamp must therefore come from comparing the two inputs before
    // subtracting; judging by how large the difference looks would turn this row into 0.
    const struct {
        uint64_t allocated, free;
        const char* used;
    } cases[] = {
        {1000, 300, "700"},
        {1000, 1000, "0"},
        {1000, 1001, "0"},
        {0, 65536, "0"},
        {UINT64_MAX, 0, "18446744073709551615"},
    };
    for (const auto& c : cases) {
        OracleInstance db("PROD");
        db.setTotalCurrentSize(c.allocated);
        db.setFreeSize(c.free);
        auto root = xmlOf(db);
        ASSERT_TRUE(root);
        EXPECT_EQ(c.used, attr(root->getAttributes(), "Application-size")) << c.allocated << " " << c.free;
        // The allocated size must stay as it was set even when the used size is held at zero. With
        // 1000 allocated and 1001 free the XML says 0 used and 1000 allocated.
        EXPECT_EQ(std::to_string(c.allocated), attr(root->getAttributes(), "Application-Allocated-Size"));
    }
}

TEST(RACInstanceRecord, XmlAndOrder)
{
    // A default member has number 0 and no name. Saving it reports success yet writes nothing to
    // the output text, so a return of 0 does not mean that there is an element to parse; the
    // caller has to look at the text. This is the behaviour that keeps nameless members out of the
    // cluster element.
    RACInstance blank;
    EXPECT_EQ(0, blank.getNumber());
    std::string xml = "untouched";
    EXPECT_EQ(0, blank.saveAsXml(xml));
    EXPECT_EQ("untouched", xml);
    RACInstance member("PROD2", 2, "node2", "10.0.0.2");
    // The text still holds "untouched" when it is passed in. The parse below expects a single
    // instance element, so a save with content has to replace the text and not append to it.
    EXPECT_EQ(0, member.saveAsXml(xml));
    std::unique_ptr<XmlCommand> e(XmlCommand::deserialize(xml));
    ASSERT_TRUE(e);
    EXPECT_EQ("instance", e->name);
    // The whole map is compared, so an extra attribute fails the test just as a missing one does.
    // The number is written as text, "2".
    EXPECT_EQ((XmlCommand::AttrMap{{"hostip", "10.0.0.2"}, {"hostname", "node2"}, {"name", "PROD2"}, {"number", "2"}}),
              e->getAttributes());

    // The names follow the numbers, a for 1, b for 2 and c for 3, while the list starts as 3, 1,
    // 2. Reading a, b, c after the sort thus proves ascending order by either key.
    std::vector<std::shared_ptr<RACInstance>> list = {std::make_shared<RACInstance>("c", 3, "", ""),
                                                      std::make_shared<RACInstance>("a", 1, "", ""),
                                                      std::make_shared<RACInstance>("b", 2, "", "")};
    // The comparator works on the shared pointers themselves. std::sort requires a strict
    // ordering, so it must return false for two equal members; a "less or equal" test there would
    // be undefined behaviour.
    std::sort(list.begin(), list.end(), RACInstance::comparator);
    EXPECT_EQ("a", list[0]->getName());
    EXPECT_EQ("b", list[1]->getName());
    EXPECT_EQ("c", list[2]->getName());
}

// Covers a record that starts out empty and not clustered, a copy that carries all four fields
// over, and a time zone map that has no file to read.
TEST(OracleInstInfoRecord, DefaultsCopiesAndZoneMap)
{
    OracleInstInfo info;
    EXPECT_EQ("", info.getOracleHome());
    EXPECT_FALSE(info.getClusteredState());
    info.setOracleHome("/h");
    info.setInstanceName("P1");
    info.setPid("42");
    info.setClusteredState(true);
    // Each field is set to something other than its default before the copy, so a field forgotten
    // by the copy constructor would show up as its default value.
    OracleInstInfo copy(info);
    EXPECT_EQ("/h", copy.getOracleHome());
    EXPECT_EQ("P1", copy.getInstanceName());
    EXPECT_EQ("42", copy.getPid());
    EXPECT_TRUE(copy.getClusteredState());

    OracleInstanceTZMap map;
    // A file that does not exist is no error: init still returns 0 and the map simply stays
    // without entries. Lookups then hand the given zone back, "US/Pacific" for "US/Pacific" and an
    // empty text for an empty one, so callers can use the result without checking whether a map
    // was loaded.
    EXPECT_EQ(0, map.init("/no/such/file"));
    EXPECT_EQ("US/Pacific", map.lookupDBTZ("US/Pacific"));
    EXPECT_EQ("", map.lookupOSTZ(""));
}

// Every name of the table, its constant and the file it runs; each file ships with the
// agent's helper scripts, but for the names that no caller runs.
TEST(OracleQueryRepositoryTable, EveryNameItsConstantAndAShippedFile)
{
    const struct {
        // Points at the repository's own constant, while the name beside it is spelled out
        // separately. If the row took its name from the constant, an accidental change of the
        // constant would pass unnoticed.
        const std::string* constant;
        const char* name;
        const char* file;
    } table[] = {
        {&OracleQueryRepository::query_name_logmode, "logmode", "checkLogMode.sql"},
        {&OracleQueryRepository::query_name_bctstatus, "bctstatus", "checkBCTStatus.sql"},
        {&OracleQueryRepository::query_name_datafiles, "tablespace2datafile", "tablespaceDetail.sql"},
        {&OracleQueryRepository::query_name_controlfiles, "controlfiles", "controlFileDetail.sql"},
        {&OracleQueryRepository::query_name_spfiles, "spfiles", "spFileDetail.sql"},
        {&OracleQueryRepository::query_name_archivedlogs, "archivedlogs", "archiveLogDetail.sql"},
        {&OracleQueryRepository::query_name_dbsize, "databasesize", "dbsize.sql"},
        {&OracleQueryRepository::query_name_maxdbsize, "maxdatabasesize", "maxDbSize.sql"},
        {&OracleQueryRepository::query_name_freesize, "databasefreesize", "dbFreeSize.sql"},
        {&OracleQueryRepository::query_name_archivedlog_size, "estimatearchlogsize", "estimateArchlogSize.sql"},
        {&OracleQueryRepository::query_name_asminstance, "checkasminstance", "checkASMInstance.sql"},
        {&OracleQueryRepository::query_name_tablespacesize, "tablespacesize", "tablespaceSize.sql"},
        {&OracleQueryRepository::query_name_datafile_size, "datafilesize", "datafileSize.sql"},
        {&OracleQueryRepository::query_name_validate_credentials, "validatecredentials", "validateCredentials.sql"},
        {&OracleQueryRepository::query_name_product_version, "productversion", "productVersion.sql"},
        {&OracleQueryRepository::query_name_monitor_rman, "monitorrman", "monitingRmanJob.sql"},
        {&OracleQueryRepository::query_name_archivelog_dailyavg, "archivelogdailyaverage", "archivelogDailyAvg.sql"},
        {&OracleQueryRepository::query_name_backup_datafiles, "backupDatafiles", "backupDatafiles.sql"},
        {&OracleQueryRepository::query_name_backup_to_datafile_map, "backupToDatafileMap", "backupToDatafileMap.sql"},
        {&OracleQueryRepository::query_name_detect_running_rman, "detectRunningRman", "detectRunningRmanJob.sql"},
        {&OracleQueryRepository::query_name_incarnation, "incarnation", "incarnation.sql"},
        {&OracleQueryRepository::query_name_blockcorruption, "blockCorruption", "blockCorruption.sql"},
        {&OracleQueryRepository::query_name_rmanoutput_errorwarning, "rmanoutputErrorWarning", "rmanErrorWarningOutput.sql"},
        {&OracleQueryRepository::query_name_rman_status, "rmanStatus", "rmanStatus.sql"},
        {&OracleQueryRepository::query_name_rman_retriable_error, "rmanRetriableError", "rmanRetriableError.sql"},
        {&OracleQueryRepository::query_name_rman_ignorable_error, "rmanIgnorableError", "rmanIgnorableError.sql"},
        {&OracleQueryRepository::query_name_instance_names, "instanceNames", "getInstanceNames.sql"},
        {&OracleQueryRepository::query_name_log_sequences, "logSequences", "getLogSequences.sql"},
        {&OracleQueryRepository::query_name_check_cluster, "checkCluster", "checkClusterStatus.sql"},
        {&OracleQueryRepository::query_name_datafile_device_fs, "datafileDeviceFS", "datafileDeviceFS.sql"},
        {&OracleQueryRepository::query_name_datafile_device_asm, "datafileDeviceASM", "datafileDeviceASM.sql"},
        {&OracleQueryRepository::query_name_archivelog_begin_end_time, "archivelogBeginEndTime", "archivelogBeginEndTime.sql"},
        {&OracleQueryRepository::query_name_get_rman_tag, "rmantag", "getRmanTag.sql"},
        {&OracleQueryRepository::query_name_find_obsolete_backups, "obsoleteBackups", "findObsoleteBackups.sql"},
        {&OracleQueryRepository::query_name_rman_output_bytes, "rmanOutputBytes", "rmanBackupOutputBytes.sql"},
        {&OracleQueryRepository::query_name_get_system_date, "systemDate", "getDBSystemdate.sql"},
        {&OracleQueryRepository::query_name_check_dataguard, "checkDataguard", "checkDataguard.sql"},
        {&OracleQueryRepository::query_name_check_open_mode, "checkOpenMode", "checkOpenMode.sql"},
        {&OracleQueryRepository::query_name_get_dataguard_standby_log_applied, "dgLogApplied", "getDGLogApplied.sql"},
        {&OracleQueryRepository::query_name_get_dataguard_standby_log_received, "dgLogReceived", "getDGLogReceived.sql"},
        {&OracleQueryRepository::query_name_check_dataguard_recovery_node, "dataguardRACRecoveryNode", "checkDataguardRACRecovery.sql"},
        {&OracleQueryRepository::query_name_asm_diskstring, "asmDiskstring", "asmDiskstring.sql"},
        {&OracleQueryRepository::query_name_asm_update_diskstring, "asmUpdateDiskstring", "asmUpdateDiskstring.sql"},
        {&OracleQueryRepository::query_name_asm_diskgroups, "asmDiskgroups", "asmDiskgroups.sql"},
        {&OracleQueryRepository::query_name_asm_mount_diskgroup, "asmMountDiskgroup", "asmMountDiskgroup.sql"},
        {&OracleQueryRepository::query_name_asm_dismount_diskgroup, "asmDismountDiskgroup", "asmDismountDiskgroup.sql"},
        {&OracleQueryRepository::query_name_asm_dismount_diskgroup_force, "asmDismountDiskgroupForce", "asmDismountDiskgroupForce.sql"},
        {&OracleQueryRepository::query_name_asm_drop_diskgroup_force, "asmDropDiskgroupForce", "asmDropDiskgroupForce.sql"},
        {&OracleQueryRepository::query_name_asm_diskgroup_state, "asmDiskgroupState", "asmDiskgroupState.sql"},
        {&OracleQueryRepository::query_name_asm_diskgroup_disks, "asmDiskgroupDisks", "asmDiskgroupDisks.sql"},
        {&OracleQueryRepository::query_name_asm_diskgroup_disknames, "asmDiskgroupDisknames", "asmDiskgroupDisknames.sql"},
        {&OracleQueryRepository::query_name_asm_device_diskgroup, "asmDeviceDiskgroup", "asmDeviceDiskgroup.sql"},
        {&OracleQueryRepository::query_name_asm_drop_diskgroup, "asmDropDiskgroup", "asmDropDiskgroup.sql"},
        {&OracleQueryRepository::query_name_asm_add_disk_diskgroup, "asmAddDiskToDiskgroup", "asmAddDiskToDiskgroup.sql"},
        {&OracleQueryRepository::query_name_asm_drop_disk_diskgroup, "asmDropDiskFromDiskgroup", "asmDropDiskFromDiskgroup.sql"},
        {&OracleQueryRepository::query_name_asm_rebalance_diskgroup, "asmRebalanceDiskgroup", "asmRebalanceDiskgroup.sql"},
        {&OracleQueryRepository::query_name_asm_software_version, "asmSoftwareVersion", "asmSoftwareVersion.sql"},
        {&OracleQueryRepository::query_name_get_active_dg_begin_logseq, "getActiveDGBeginLogseq", "getActiveDGBeginLogSeq.sql"},
        {&OracleQueryRepository::query_name_log_history_days, "logHistoryDays", "logHistoryDays.sql"},
        {&OracleQueryRepository::query_name_backup_datafile_count, "backupDatafileCount", "backupDatafileCount.sql"},
        {&OracleQueryRepository::query_name_backup_datafile_maxlength, "backupDatafileMaxLength", "backupDatafileNameMaxLength.sql"},
        {&OracleQueryRepository::query_name_datafiles_catalog, "datafilesCatalog", "datafilesCatalog.sql"},
        {&OracleQueryRepository::query_name_archivelog_completion_time, "archivelogCompletionTime", "getArchivelogCompletionTime.sql"},
        {&OracleQueryRepository::query_name_diskgroup_names, "diskgroupNames", "diskgroupNames.sql"},
        {&OracleQueryRepository::query_name_backup_datafiles_dg_nonactive, "backupDatafilesNonactiveDG", "backupDatafiles_nonactivdg.sql"},
        {&OracleQueryRepository::query_name_backup_datafile_count_dg_nonactive, "backupDatafileCountNonactiveDG", "backupDatafileCount_nonactivdg.sql"},
        {&OracleQueryRepository::query_name_backup_datafile_maxlength_dg_nonactive, "backupDatafileMaxLengthNonactiveDG", "backupDatafileNameMaxLength_nonactivdg.sql"},
        {&OracleQueryRepository::query_name_archive_from_time, "archiveFromTime", "archiveSizeFromTime.sql"},
        {&OracleQueryRepository::query_name_validate_log_backup, "validateLogbackup", "validateLogBackup.sql"},
        {&OracleQueryRepository::query_name_in_hotbackup_mode, "checkHotBackupMode", "checkHotBackupMode.sql"},
        {&OracleQueryRepository::query_name_racinfo, "racinfo", "racinfo.sql"},
        {&OracleQueryRepository::query_name_temp_tbs_size, "temptbssize", "tempTbsSize.sql"},
        {&OracleQueryRepository::query_name_cell_count, "cellcount", "cellCount.sql"},
        {&OracleQueryRepository::query_name_check_migration, "checkmigration", "checkMigration.sql"},
        {&OracleQueryRepository::query_name_redo_info, "redoinfo", "redoInfo.sql"},
        {&OracleQueryRepository::query_name_asm_candidate_disks, "asmcandidatedisks", "asmCandidateDisks.sql"},
        {&OracleQueryRepository::query_name_os_user, "oracleosuser", "oracleOSUser.sql"},
        {&OracleQueryRepository::query_name_asm_restore_create_spfile, "asmrestorecreatespfile", "asmrestoreCreateSPFile.sql"},
        {&OracleQueryRepository::query_name_asm_restore_mount_database, "asmrestoremountdatabase", "asmrestoreMountDatabase.sql"},
        {&OracleQueryRepository::query_name_asm_restore_rename_redo_geneartor, "asmrestoregeneraterenameredo", "asmrestoreGenerateRedoRename.sql"},
        {&OracleQueryRepository::query_name_asm_restore_rename_redo, "asmrestorerenameredo", "asmrestoreRenameRedo.sql"},
        {&OracleQueryRepository::query_name_asm_restore_rebalance_status, "asmrestorerebalancestatus", "asmrestoreRebalanceStatus.sql"},
        {&OracleQueryRepository::query_name_asm_diskgroup_state_via_devpath, "asmDiskgroupStateViaDevpath", "asmDiskgroupStateViaDevpath.sql"},
        {&OracleQueryRepository::query_name_asm_diskgroup_exists, "isASMDiskgroupExists", "asmDiskgroupExists.sql"},
        {&OracleQueryRepository::query_name_datafiles_readonly_catalog, "datafilesReadonlyCatalog", "readonlyDatafileCatalog.sql"},
        {&OracleQueryRepository::query_name_dataguard_applied_log_maxtime, "dgDBAppliedLogMaxTime", "getDGDBLogAppliedMaxTime.sql"},
        {&OracleQueryRepository::query_name_running_rman_session, "runningRmanSessions", "getRunningRmanSessions.sql"},
        {&OracleQueryRepository::query_name_kill_rman_session, "killRmanSessions", "cancelRunningRmanSession.sql"},
        {&OracleQueryRepository::query_name_asm_database_compatibility, "asmDatabaseCompatibility", "asmDatabaseCompatibility.sql"},
        {&OracleQueryRepository::query_name_asm_diskgroup_compatibility, "asmDiskgroupCompatibility", "asmDiskgroupCompatibility.sql"},
        {&OracleQueryRepository::query_name_asm_diskgroup_database_compatibility, "asmDiskgroupDatabaseCompatibility", "asmDiskgroupDatabaseCompatibility.sql"},
        {&OracleQueryRepository::query_name_asm_database_diskgroup_compatibility, "asmDatabaseDiskgroupCompatibility", "asmDatabaseDiskgroupCompatibility.sql"},
        {&OracleQueryRepository::query_name_asm_device_size, "asmDeviceSize", "asmDeviceSize.sql"},
        {&OracleQueryRepository::query_name_asm_diskgroup_totalsize, "asmDiskgroupTotalSize.sql", "asmDiskgroupTotalSize.sql"},
        {&OracleQueryRepository::query_name_asm_diskgroup_freesize, "asmDiskgroupFreeSize.sql", "asmDiskgroupFreeSize.sql"},
        {&OracleQueryRepository::query_name_nls_characterset, "nlsCharacterset", "nlsCharacterset.sql"},
        {&OracleQueryRepository::query_name_archive_avg_from_retention, "archiveAveFromRetention", "archivelogAvgForRetention.sql"},
        {&OracleQueryRepository::query_name_duplicated_backup_copies, "duplicatedBackupCopies", "getDuplicatedCopies.sql"},
        {&OracleQueryRepository::query_name_duplicated_backup_copies_win, "duplicatedBackupCopies_win", "getDuplicatedCopies_win.sql"},
        {&OracleQueryRepository::query_name_mount_end_backup, "mountEndBackup", "mountEndBackup.sql"},
        {&OracleQueryRepository::query_name_get_session_info, "getSessionInfo", "getOracleSessionInfo.sql"},
        {&OracleQueryRepository::query_name_terminate_session, "terminateSession", "terminateSession.sql"},
        {&OracleQueryRepository::query_name_undrop_rebalance, "asmUndropRebalance", "asmUndropRebalance.sql"},
        {&OracleQueryRepository::query_name_running_rman_os_pid, "runningRmanSessionsPid", "getRunningRmanSessionPid.sql"},
        {&OracleQueryRepository::query_name_last_archivelog_inputbytes, "lastArchivelogBackupInputbytes", "getLastArchivelogBackupInputbytes.sql"},
        {&OracleQueryRepository::query_name_nonopen_pdb_catalog, "nonopenPDBsCatalog", "getNonOpenPDBs.sql"},
        {&OracleQueryRepository::query_name_asm_software_version_18c, "asmSoftwareVersion18c", "asmSoftwareVersion_18c.sql"},
        {&OracleQueryRepository::query_name_asm_software_version_major, "asmMajorVersion", "asmMajorVersion.sql"},
        {&OracleQueryRepository::query_name_primary_archival_baseline, "primaryArchivalBaseline", "getPrimaryBaselineTime.sql"},
        {&OracleQueryRepository::query_name_primary_archival_details, "primaryArchivalDetails", "getPrimaryArchivedLogDetails.sql"},
        {&OracleQueryRepository::query_name_standby_archival_details, "standbyArchivalDetails", "getStandbyArchivedLogDetails.sql"},
        {&OracleQueryRepository::query_name_temp_tbs_catalog, "temptbsCatalog", "temptbsCatalog.sql"},
        {&OracleQueryRepository::query_name_temp_tbs_catalog_11g, "temptbsCatalog11g", "temptbsCatalog_11g.sql"},
        {&OracleQueryRepository::query_name_archive_ref_time, "archiveReferenceTime", "getArchiveReferenceTime.sql"},
        {&OracleQueryRepository::query_name_archive_next_from_time, "archivelogNextFTime", "getArchivelogNextFTime.sql"},
        {&OracleQueryRepository::query_name_undo_catalog, "undoCatalog", "undoCatalog.sql"},
        {&OracleQueryRepository::query_name_redo_catalog, "redoCatalog", "redoCatalog.sql"},
        {&OracleQueryRepository::query_name_resetlogs_change_count, "resetlogsChangeCount", "getResetlogsChangeCount.sql"},
        {&OracleQueryRepository::query_name_resetlogs_change_count_11g, "resetlogsChangeCount11g", "getResetlogsChangeCount_11g.sql"},
        {&OracleQueryRepository::query_name_latest_backup_log_time, "latestlogbackuptime", "getLogBackupTime.sql"},
        {&OracleQueryRepository::query_name_obsolete_imagecopy_filenumber, "obsoleteImagecopyFileNumbers", "getObsoleteCopyFileNumbers.sql"},
        {&OracleQueryRepository::query_name_obsolete_imagecopy_name, "obsoleteImagecopyName", "getObsoleteCopyNames.sql"},
        {&OracleQueryRepository::query_name_duplicate_imagecopy_filenumber, "duplicateFileNumbers", "getDuplicateCopyFileNumbers.sql"},
        {&OracleQueryRepository::query_name_duplicate_imagecopy_filepath, "duplicateFilePath", "getDuplicateCopyPaths.sql"},
        {&OracleQueryRepository::query_name_unmountdnfs, "unmountDnfs", "unmountDnfs.sql"},
        {&OracleQueryRepository::query_name_database_compatibility, "databaseCompatibility", "databaseCompatibility.sql"},
        {&OracleQueryRepository::query_name_log_first_time_bc_0, "minfirsttimebackupcount0", "minFirsttimeOnBackupcount0.sql"},
    };
    // The list is enforced both ways. A file named here must be absent and any other file in the
    // table must be present, so adding one of these scripts to the directory fails the test until
    // its entry is taken out.
    const std::set<std::string> notShipped = {
        "tablespaceDetail.sql",
        "estimateArchlogSize.sql",
        "tablespaceSize.sql",
        "datafileSize.sql",
        "getInstanceNames.sql",
        "checkClusterStatus.sql",
        "getRmanTag.sql",
        "findObsoleteBackups.sql",
        "asmUpdateDiskstring.sql",
        "oracleOSUser.sql",
        "nlsCharacterset.sql",
        "getDuplicatedCopies.sql",
        "getDuplicatedCopies_win.sql",
    };
    std::set<std::string> names, files;
    // Every check in the loop is an EXPECT, so one run reports all the rows that are wrong, each
    // labelled with its query name or file.
    for (const auto& row : table) {
        EXPECT_EQ(row.name, *row.constant) << row.name;
        std::string query;
        // The repository answers with the file name, not with the SQL inside it. Whether that file
        // is really there is a separate question, settled by the lookup on disk below.
        EXPECT_EQ(0, OracleQueryRepository::getQueryString(row.name, query)) << row.name;
        EXPECT_EQ(row.file, query) << row.name;
        // The path starts at a source directory fixed when the test is built, so the test has to
        // run where that source tree can still be reached.
        const bool shipped = std::filesystem::exists(std::string(KDR_SOURCE_DIR) + "/providers/oracle/scripts/sql/" + row.file);
        // For checkLogMode.sql the count in the list is 0, so the file is expected to exist; for
        // tablespaceDetail.sql it is 1, so finding the file is the failure.
        EXPECT_EQ(notShipped.count(row.file) == 0, shipped) << row.file;
        names.insert(row.name);
        files.insert(row.file);
    }
    // The table has 127 rows and both sets drop duplicates, so two rows that share a name or a
    // file would leave a set smaller than 127. This shows that names and files pair up one to one.
    EXPECT_EQ(127u, names.size());
    EXPECT_EQ(127u, files.size());
}

// Lookup is by the exact name: capitals don't match and the empty name finds nothing. The free
// size query carries ".sql" in its name as well as in its file, so the name without that ending is
// unknown.
TEST(OracleQueryRepositoryTable, ExactNamesOnly)
{
    const struct {
        const char* name;
        const char* file;  // "" when absent
    } cases[] = {
        {"logmode", "checkLogMode.sql"},
        {"validatecredentials", "validateCredentials.sql"},
        {"monitorrman", "monitingRmanJob.sql"},
        {"asmDiskgroupFreeSize.sql", "asmDiskgroupFreeSize.sql"},
        {"minfirsttimebackupcount0", "minFirsttimeOnBackupcount0.sql"},
        {"LOGMODE", ""},
        {"", ""},
        {"asmDiskgroupFreeSize", ""},
    };
    for (const auto& c : cases) {
        // Starts with a known text so that the loop can tell an output left alone from one that
        // was emptied. On a miss the caller's value has to survive.
        std::string query = "unchanged";
        const int rc = OracleQueryRepository::getQueryString(c.name, query);
        // The first character of the expected file decides the case: it is NUL for an empty text,
        // so "LOGMODE" must return -1, whereas "logmode" has the c of checkLogMode.sql there and
        // must return 0.
        EXPECT_EQ(*c.file ? 0 : -1, rc) << c.name;
        EXPECT_EQ(*c.file ? c.file : "unchanged", query) << c.name;
    }
    EXPECT_EQ("logmode", OracleQueryRepository::query_name_logmode);
    std::string result = "kept";
    OracleInstance db("PROD");
    // The same rule holds one level up: an unknown query name makes executeQuery return -1 and
    // leave the result as it was. The instance has no Oracle home or login set, and the test needs
    // none to get this answer.
    EXPECT_EQ(-1, db.executeQuery("no_such_query", result, false, false, false));
    EXPECT_EQ("kept", result);
}
