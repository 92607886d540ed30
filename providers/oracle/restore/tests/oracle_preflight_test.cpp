// The Oracle preflight service without a host: the application-aware request read into
// provisioning records, the memory and version rules, the reports of the three
// prechecks over scripted checks, and the ASM checks over a scripted ASM manager.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/src/entity/Component.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/host/ASMHelper.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/restore/OraclePreflightCheckService.h"
#include "qrn/common/utils/EscapeHelper.h"

using unix_test::StubUtils;
using unix_test::TempDir;

namespace {

std::shared_ptr<ExecutionResult> running() { return std::make_shared<ExecutionResult>(RUNNING, 0); }

// The ASM manager answering its SQL scripts from a table: (script, parameters) to exit
// code and marked output. Scripts not in the table fail.
class ScriptedASM : public ASMManager {
public:
    int executeASMSql(const std::string& file, std::string params, std::string& result, bool) override
    {
        const auto it = answers.find({file, params});
        if (it == answers.end())
            return 1;
        result = it->second;
        return 0;
    }
    void group(const std::string& dg, uint64_t totalMB, uint64_t freeMB)
    {
        answers[{"asmDiskgroupExists.sql", dg}] = "1";
        answers[{"asmDiskgroupTotalSize.sql", dg}] = std::to_string(totalMB);
        answers[{"asmDiskgroupFreeSize.sql", dg}] = std::to_string(freeMB);
        // External redundancy: all the free space takes files.
        answers[{"asmDiskgroupUsableSize.sql", dg}] = std::to_string(freeMB);
    }

    std::map<std::pair<std::string, std::string>, std::string> answers;
};

class AsmService : public OraclePreflightCheckService {
public:
    AsmService() : OraclePreflightCheckService(nullptr, nullptr) {}
    ScriptedASM asm_;

protected:
    ASMManager& asmManager() override { return asm_; }
};

// Every check answers from a script (name to code and text; absent: passes) and is
// recorded with its arguments, so that a precheck's sequence and report are what is
// tested.
class ScriptedService : public OraclePreflightCheckService {
public:
    ScriptedService() : OraclePreflightCheckService(nullptr, nullptr) {}

    std::map<std::string, std::pair<int, std::string>> script;
    std::vector<std::string> calls;
    std::string target = "19.3.0.0.0";

    int isDiskgroupInUse(const std::string& dg, std::string& e) override { return answer("isDiskgroupInUse " + dg, e); }
    int isDiskgroupAvailable(const std::string& dg, std::string& e) override
    {
        return answer("isDiskgroupAvailable " + dg, e);
    }
    int isDatabaseRunning(const std::string& sid, const std::string& user, const std::string& home, bool rac,
                          std::string& e) override
    {
        return answer("isDatabaseRunning " + sid + " " + user + " " + home + (rac ? " rac" : " single"), e);
    }
    int verifyUser(const std::string& u, std::string& e) override { return answer("verifyUser " + u, e); }
    int suOk(const std::string& u, std::string& e) override { return answer("suOk " + u, e); }
    int ownOracleHome(const std::string& u, const std::string& sid, const std::string& home, std::string& e) override
    {
        return answer("ownOracleHome " + u + " " + sid + " " + home, e);
    }
    int isExistsTNSNamesOra(const std::string&, const std::string& dir, const std::string&, std::string& e) override
    {
        return answer("isExistsTNSNamesOra " + dir, e);
    }
    int checkASMRacNode(std::string& e) override { return answer("checkASMRacNode", e); }
    int isASMRunning(std::string& e) override { return answer("isASMRunning", e); }
    int isCRSRunning(std::string& e) override { return answer("isCRSRunning", e); }
    int migrationChecks(const std::string& dg, const std::string& target, std::string& e) override
    {
        return answer("migrationChecks " + dg + " " + target, e);
    }
    int queryASMDisks() override
    {
        std::string unused;
        const int rc = answer("queryASMDisks", unused);
        for (int i = 0; i < candidates; ++i) {
            auto disk = std::make_shared<PhysicalComponent>();
            disk->setName("/dev/rdsk/c2t" + std::to_string(i) + "d0s0");
            addDisk(disk);
        }
        return rc;
    }
    int candidates = 0;

    bool called(const std::string& prefix) const
    {
        for (const std::string& c : calls)
            if (c.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }

protected:
    std::string targetVersion(const ProvisionEntity& pe) override
    {
        calls.push_back("targetVersion " + pe.orahome);
        return target;
    }

private:
    int answer(const std::string& call, std::string& errMsg)
    {
        calls.push_back(call);
        const auto it = script.find(call);
        if (it == script.end())
            return 0;
        errMsg = it->second.second;
        return it->second.first;
    }
};

AppawareRequest read(const std::string& text)
{
    AppawareRequest req;
    EXPECT_TRUE(OraclePreflightCheckService::readAppawareRequest(text.c_str(), req)) << text;
    return req;
}

std::string mountRequest(const std::string& attrs, const std::string& options)
{
    return "<preflight op=\"appawaremount\" " + attrs + "><provisioning-options>" + options +
           "</provisioning-options></preflight>";
}

struct Outcome {
    int code;
    std::string report;
    EXECUTION_STATUS status;
};

Outcome runPrecheck(OraclePreflightCheckService& s, PreflightCheckService::OPERATION_TYPE type,
                    const std::string& request)
{
    auto result = running();
    const int code = s.preCheck_Impl(result, type, request.c_str());
    return {code, s.getErrorMessage(), result->getStatus()};
}

}  // namespace

// ---- The request and its provisioning records ----

TEST(AppawareRequest, RecordsAreVisitedByNameAndTakeTheGlobalValuesTheyLack)
{
    const AppawareRequest req = read(mountRequest(
        "number=\"1\" isasm=\"true\" olddatabasesid=\"OLD\"",
        "<ConsistencyGroupName>cg</ConsistencyGroupName><username>oracle</username><orahome>/u01/h</orahome>"
        "<totalmemory>800</totalmemory>"
        "<restorableobject name=\"B\"><databasesid>BB</databasesid><standalone>true</standalone></restorableobject>"
        "<restorableobject name=\"A\"><databasesid>AA</databasesid><username>grid</username>"
        "<orahome></orahome></restorableobject>"
        "<restorableobject name=\"A\"><databasesid>A2</databasesid></restorableobject>"));
    EXPECT_TRUE(req.isCG);
    EXPECT_TRUE(req.isasm);
    EXPECT_EQ(1, req.nodenum);
    EXPECT_EQ("OLD", req.olddatabasesid);
    ASSERT_EQ(2u, req.provisionEntitiesMap.size());
    auto it = req.provisionEntitiesMap.begin();
    const ProvisionEntity& a = it->second;
    const ProvisionEntity& b = (++it)->second;
    EXPECT_EQ("A", a.rosdbname);
    EXPECT_EQ("AA", a.sid) << "the first element of a name wins";
    EXPECT_EQ("grid", a.osuser);
    EXPECT_EQ("/u01/h", a.orahome) << "an empty option falls back to the global value";
    EXPECT_EQ("800", a.totalmemory);
    EXPECT_TRUE(a.israc);
    EXPECT_FALSE(a.isstandalone);
    EXPECT_TRUE(a.isasm);
    EXPECT_EQ("BB", b.sid);
    EXPECT_EQ("oracle", b.osuser);
    EXPECT_TRUE(b.isstandalone);
    EXPECT_FALSE(b.israc);
}

TEST(AppawareRequest, GlobalEntryStandsInForMissingRecords)
{
    // No provisioning options: the request-wide flags stay false, whatever the root says.
    AppawareRequest req = read("<preflight isasm=\"true\" isdbnkcacheset=\"true\"/>");
    EXPECT_FALSE(req.isasm);
    EXPECT_FALSE(req.isdbnkcacheset);
    ASSERT_EQ(1u, req.provisionEntitiesMap.count("globalentry"));
    EXPECT_TRUE(req.provisionEntitiesMap.at("globalentry").israc);
    EXPECT_EQ("", req.provisionEntitiesMap.at("globalentry").osuser);

    // A consistency group without restorable objects still uses the global entry.
    req = read(mountRequest("isasm=\"true\"", "<ConsistencyGroupName>cg</ConsistencyGroupName>"
                                              "<username>oracle</username><standalone>TRUE</standalone>"));
    EXPECT_TRUE(req.isCG);
    EXPECT_TRUE(req.isasm);
    const ProvisionEntity& g = req.provisionEntitiesMap.at("globalentry");
    EXPECT_EQ("oracle", g.osuser);
    EXPECT_FALSE(g.israc) << "\"TRUE\" is stand-alone, as the mount reads it";
    EXPECT_TRUE(g.isstandalone);
    EXPECT_TRUE(g.isasm);

    // The last restore-option decides, also with absent attributes.
    req = read("<preflight><restore-option volgroupname=\"DG1\" asmracnodelist=\"n1,n2\"/>"
               "<restore-option volgroupname=\"DG2\"/></preflight>");
    EXPECT_EQ("DG2", req.diskgroup);
    EXPECT_EQ("", req.asmracnodelist);
}

TEST(AppawareRequest, SourceVersions)
{
    const struct {
        const char* text;
        std::map<std::string, uint64_t> versions;
        const char* last;
    } cases[] = {
        {"19.3.0.0.0", {{"globalentry", 19}}, "19.3.0.0"},
        {"A:12.2.0.1.0,B:19.3.0.0.0", {{"A", 12}, {"B", 19}}, "19.3.0.0"},
        {"A:19:3,B:11.2.0.4.0,", {{"B", 11}}, "11.2.0.4"},
        {"A:19.3.0", {}, ""},
        {"A:Release 12.1.0.2.0 and 18.3.0.0.0", {{"A", 12}}, "18.3.0.0"},
        {"A:1..2.3.4.5", {{"A", 2}}, "2.3.4.5"},
        {"A:x12.3.4.5.6.7.8.9.10", {{"A", 12}}, "6.7.8.9"},
        {"A:12.3.4.", {}, ""},
        {"A:19.3.0.0a11.2.0.4", {{"A", 19}}, "11.2.0.4"},
    };
    for (const auto& c : cases) {
        const AppawareRequest req = read("<preflight sourceversion=\"" + std::string(c.text) + "\"/>");
        EXPECT_EQ(c.versions, req.peVersionMap) << c.text;
        EXPECT_EQ(c.last, req.srcOraVersion) << c.text;
    }
}

// Request texts of 64 KiB and more are read in full and end the precheck normally.
TEST(AppawareRequest, LongSourceVersions)
{
    std::string dotted;
    for (int i = 0; i < 40000; ++i)
        dotted += "7.";
    const struct {
        std::string text;
        std::map<std::string, uint64_t> versions;
        const char* last;
    } cases[] = {
        {std::string(65536, '1'), {}, ""},
        {dotted, {{"globalentry", 7}}, "7.7.7.7"},
        {"A:" + std::string(40000, '9') + ".1.2.3,B:12.2.0.1", {{"A", UINT64_MAX}, {"B", 12}}, "12.2.0.1"},
        {std::string(70000, '.') + "19.3.0.0", {{"globalentry", 19}}, "19.3.0.0"},
    };
    for (const auto& c : cases) {
        const AppawareRequest req = read("<preflight sourceversion=\"" + c.text + "\"/>");
        EXPECT_EQ(c.versions, req.peVersionMap) << c.text.substr(0, 20);
        EXPECT_EQ(c.last, req.srcOraVersion) << c.text.substr(0, 20);
    }
}

TEST(AppawareRequest, UnreadableRequestsEndAtOnce)
{
    ScriptedService s;
    s.setErrorMessage("earlier");
    for (const char* text : {"", "not xml", "<discover/>", "<preflightx/>"}) {
        AppawareRequest req;
        EXPECT_FALSE(OraclePreflightCheckService::readAppawareRequest(text, req)) << text;
        const Outcome o = runPrecheck(s, PreflightCheckService::APPAWAREMOUNT, text);
        EXPECT_EQ(0, o.code);
        EXPECT_EQ(RUNNING, o.status);
        EXPECT_EQ("earlier", o.report);
        EXPECT_EQ(0, runPrecheck(s, PreflightCheckService::SWITCH, text).code);
        EXPECT_EQ("earlier", s.getErrorMessage());
    }
    EXPECT_TRUE(s.calls.empty());
}

// ---- Memory and version rules ----

TEST(PreflightRules, OracleMemory)
{
    const struct {
        const char *pct, *total, *cache, *pool;
        bool nk;
        int rc;
        const char* text;
    } cases[] = {
        {"100", "1000", "", "", false, 5719, "SGA percentage specified should be in between 0 and 100"},
        {"0", "1000", "", "", false, 5719, "SGA percentage specified should be in between 0 and 100"},
        {"x", "1000", "", "", false, 5719, "SGA percentage specified should be in between 0 and 100"},
        {"50", "", "", "", false, 5719, "Database memory Size must be specified in order to use SGA percentage"},
        {"50", "1000", "300", "200", false, 0, ""},
        {"50", "1000", "300", "201", false, 5719,
         "db_cache_size+shared_poolsize in MB 501 should be less than SGA size 500"},
        {"", "400", "300", "200", false, 5719,
         "db_cache_size+shared_poolsize in MB 500 should be less than Total memory 400"},
        {"", "500", "300", "200", false, 0, ""},
        {"", "", "300", "200", false, 0, ""},
        {"", "", "", "", true, 5719,
         "db_cache_size needs to be set when db_nk_cache parameter was set in the source db pfile/spfile"},
        {"99", "", "", "", true, 5719, "Database memory Size must be specified in order to use SGA percentage"},
        // A negative text is no number: 0, not a size wrapped round.
        {"-5", "1000", "", "", false, 5719, "SGA percentage specified should be in between 0 and 100"},
        {"", "1000", "-500", "200", false, 0, ""},
        {"", "", " -300", "-200", true, 5719,
         "db_cache_size needs to be set when db_nk_cache parameter was set in the source db pfile/spfile"},
        // Sizes near the top of the range neither wrap the SGA share nor the sum round.
        {"50", "18446744073709551615", "9223372036854775000", "0", false, 0, ""},
        {"99", "18446744073709551615", "18262276632972456098", "", false, 0, ""},
        {"99", "18446744073709551615", "18262276632972456099", "", false, 5719,
         "db_cache_size+shared_poolsize in MB 18262276632972456099 should be less than SGA size 18262276632972456098"},
        {"", "1000", "18446744073709551615", "2", false, 5719,
         "db_cache_size+shared_poolsize in MB 18446744073709551615 should be less than Total memory 1000"},
    };
    ScriptedService s;
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(c.rc, s.checkOracleMemory(c.pct, c.total, c.cache, c.pool, c.nk, err))
            << c.pct << "/" << c.total << "/" << c.cache << "/" << c.pool;
        EXPECT_EQ(c.text, err);
    }
}

TEST(PreflightRules, VersionCompatibilityComparesNumbers)
{
    const struct {
        const char *source, *target;
        int rc;
    } cases[] = {
        {"12.1.0.2", "12.2.0.1", 0}, {"12.2.0.1", "12.1.0.2", 5764}, {"19.3.1", "19.3.0", 0},
        {"9.2.0.8", "10.2.0.4", 0},  {"10.2.0.4", "9.2.0.8", 5764},  {"19.3", "19.3.0.0.0", 0},
        {"19", "19.3", 0},           {"19.3", "19", 5764},           {"", "19.3", 0},
        {"19.3", "", 0},             {"12.10", "12.9", 5764},        {"12.9", "12.10", 0},
    };
    ScriptedService s;
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(c.rc, s.checkVersionCompatibility(c.source, c.target, err)) << c.source << " vs " << c.target;
        EXPECT_EQ(c.rc ? "Oracle Source version is greater than Target" : "", err);
    }
}

// ---- Reports of the prechecks ----

TEST(PreflightReport, OtherOperationsReportNothing)
{
    ScriptedService s;
    EXPECT_EQ(0, runPrecheck(s, PreflightCheckService::LVM_MIGRATE, "<preflight op=\"lvmmigrate\"/>").code);
    EXPECT_EQ(0, runPrecheck(s, PreflightCheckService::UNKNOWN, "<preflight/>").code);
    EXPECT_EQ("", s.getErrorMessage());
    EXPECT_TRUE(s.calls.empty());
}

TEST(PreflightReport, AppawareSingleDatabase)
{
    ScriptedService s;
    Outcome o = runPrecheck(s, PreflightCheckService::APPAWAREMOUNT,
                            mountRequest("number=\"1\"", "<databasesid>CLN</databasesid><username>oracle</username>"
                                                         "<orahome>/u01/h</orahome>"));
    EXPECT_EQ(0, o.code);
    EXPECT_EQ(COMPLETED, o.status);
    EXPECT_EQ("verify user oracle,OK,;verify execution rights to user oracle,OK,;"
              "verify ORACLE_HOME ownership for oracle,OK,;"
              "verify Oracle Versions compatibility source  target 19.3.0.0.0,OK,;verify tnsdir ,OK,;"
              "verify database CLN status,OK,;verify system memory parameters,OK,;",
              o.report);
    EXPECT_TRUE(s.called("ownOracleHome oracle  /u01/h")) << "no SID: the home is tested for its sqlplus";
    EXPECT_TRUE(s.called("isDatabaseRunning CLN oracle /u01/h rac"));
    EXPECT_TRUE(s.called("targetVersion /u01/h"));

    // Without a node number only the host is checked.
    o = runPrecheck(s, PreflightCheckService::APPAWAREMOUNT, mountRequest("", "<username>oracle</username>"));
    EXPECT_EQ("verify system memory parameters,OK,;", o.report);
}

TEST(PreflightReport, AppawareFailuresAndTheirCodes)
{
    ScriptedService s;
    s.script["verifyUser nosuch"] = {5703, "specified oracle user nosuch does not exist"};
    s.script["isExistsTNSNamesOra /t"] = {5718, "tnsnames.ora file does not exist in provided TNSAMDIN /t"};
    s.script["isDatabaseRunning OLD nosuch /u01/h single"] = {5711, "Database OLD is running"};
    const Outcome o = runPrecheck(
        s, PreflightCheckService::APPAWAREMOUNT,
        mountRequest("number=\"1\" olddatabasesid=\"OLD\" sourceversion=\"11.2.0.4.0\"",
                     "<databasesid>LONGSID01</databasesid><username>nosuch</username><orahome>/u01/h</orahome>"
                     "<tnsadmindir>/t</tnsadmindir><standalone>true</standalone><sgapct>50</sgapct>"
                     "<totalmemory>1000</totalmemory><shared_pool_size>201</shared_pool_size>"
                     "<db_cache_size>300</db_cache_size><rachostnames>n1</rachostnames><pdbprefix>_x</pdbprefix>"));
    EXPECT_EQ(5703, o.code);
    EXPECT_EQ(FAILED, o.status);
    EXPECT_EQ("verify user nosuch,Failed,specified oracle user nosuch does not exist;"
              "verify execution rights to user nosuch,OK,;verify ORACLE_HOME ownership for nosuch,OK,;"
              "verify Oracle Versions compatibility source 11.2.0.4 target 19.3.0.0.0,OK,;"
              "verify tnsdir /t,Failed,tnsnames.ora file does not exist in provided TNSAMDIN /t;"
              "verify database LONGSID01 status,OK,;verify old databasesid OLD status,Failed,Database OLD is running;"
              "verify oracle memory paramters,Failed,db_cache_size+shared_poolsize in MB 501 should be less than SGA "
              "size 500;verify asmracnodelist and rac host names,OK,;"
              "verify oracle sid length LONGSID01,Failed,sid length > 8 is not supported for below 12c versions;"
              "verify system memory parameters,OK,;",
              o.report)
        << "stand-alone: the node list rule passes; version 11: no PDB entry";
}

// The databases' total memory is summed by the memory rule's own reading: a negative text
// is no size, and a sum past the largest size stays the largest, never wraps round to a
// small one that fits any host.
TEST(PreflightReport, AppawareSystemMemoryOfAGroup)
{
    const std::string most = std::to_string(UINT64_MAX);
    const uint64_t hostMB = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) /
                            (1024 * 1024 / static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
    struct Case {
        const char *a, *b;
        bool fits;
    } cases[] = {
        {"9223372036854775808", "9223372036854775808", false},  // 2^63 twice
        {"18446744073709551615", "2", false},
        {"99999999999999999999", "1", false},  // past 64 bits
        {"-2", "1", true},                     // -2 is no size, as the memory rule reads it
        {"-18446744073709551615", "1", true},
        {"1", "2", true},
    };
    for (const Case& c : cases) {
        ScriptedService s;
        const Outcome o = runPrecheck(
            s, PreflightCheckService::APPAWAREMOUNT,
            mountRequest("number=\"1\"", std::string("<ConsistencyGroupName>cg</ConsistencyGroupName>"
                                                      "<username>oracle</username><restorableobject name=\"A\">"
                                                      "<totalmemory>") +
                                              c.a + "</totalmemory></restorableobject><restorableobject name=\"B\">"
                                              "<totalmemory>" + c.b + "</totalmemory></restorableobject>"));
        const std::string entry = "verify system memory parameters,";
        const size_t at = o.report.find(entry);
        ASSERT_NE(std::string::npos, at) << o.report;
        if (c.fits) {
            EXPECT_EQ(0u, o.report.compare(at, std::string::npos, entry + "OK,;")) << c.a << "+" << c.b;
            EXPECT_EQ(0, o.code) << c.a << "+" << c.b;
        } else {
            EXPECT_EQ(entry + "Failed,total memory in MB " + most + " should be less than the host's memory " +
                          std::to_string(hostMB) + ";",
                      o.report.substr(at))
                << c.a << "+" << c.b << ": " << o.report.substr(at);
            EXPECT_EQ(5719, o.code) << c.a << "+" << c.b;
            EXPECT_EQ(FAILED, o.status);
        }
    }
}

TEST(PreflightReport, AppawareNameRules)
{
    const struct {
        const char *version, *sid, *prefix, *racnodes, *standalone;
        const char* expected;
        int code;
    } cases[] = {
        {"19.3.0.0.0", "ABCDEFGHIJ", "pdb", "", "true",
         "verify oracle sid length ABCDEFGHIJ,OK,;verify pdb prefix pdb,OK,;", 0},
        {"19.3.0.0.0", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "p", "", "true",
         "verify oracle sid length ABCDEFGHIJKLMNOPQRSTUVWXYZ01234,Failed,sid length > 30 is not supported;"
         "verify pdb prefix p,OK,;",
         5719},
        {"12.1.0.2.0", "S", "_x", "", "true",
         "verify oracle sid length S,OK,;verify pdb prefix _x,Failed,pdbprefix is not started with alpha numeric;",
         5719},
        {"11.2.0.4.0", "S", "_x", "", "true", "verify oracle sid length S,OK,;", 0},
        {"", "S", "_x", "", "true", "", 0},
        {"X:19.3.0.0.0", "S", "_x", "", "true", "", 0},
        {"", "S", "", "n1", "false",
         "verify asmracnodelist and rac host names,Failed,RAC Node Host Names are selected, but RAC NODE LIST in "
         "Mapping Options is empty;",
         5719},
        // Stand-alone in any case, as the mount takes it.
        {"", "S", "", "n1", "TRUE", "verify asmracnodelist and rac host names,OK,;", 0},
    };
    for (const auto& c : cases) {
        ScriptedService s;
        const Outcome o = runPrecheck(
            s, PreflightCheckService::APPAWAREMOUNT,
            mountRequest(std::string("number=\"1\" sourceversion=\"") + c.version + "\"",
                         std::string("<username>oracle</username><databasesid>") + c.sid + "</databasesid><pdbprefix>" +
                             c.prefix + "</pdbprefix><rachostnames>" + c.racnodes + "</rachostnames><standalone>" +
                             c.standalone + "</standalone>"));
        const std::string tail = "verify system memory parameters,OK,;";
        const std::string before = "verify database " + std::string(c.sid) + " status,OK,;";
        const size_t from = o.report.find(before);
        ASSERT_NE(std::string::npos, from) << o.report;
        EXPECT_EQ(std::string(c.expected) + tail, o.report.substr(from + before.size())) << c.version << " " << c.sid;
        EXPECT_EQ(c.code, o.code);
    }
}

TEST(PreflightReport, AppawareConsistencyGroup)
{
    ScriptedService s;
    s.script["verifyUser nosuch"] = {5703, "specified oracle user nosuch does not exist"};
    s.script["isASMRunning"] = {5707, "ASM instance is not running"};
    Outcome o = runPrecheck(
        s, PreflightCheckService::APPAWAREMOUNT,
        mountRequest("number=\"1\" isasm=\"true\"",
                     "<ConsistencyGroupName>cg</ConsistencyGroupName><username>oracle</username>"
                     "<restorableobject name=\"ORCL\"><username>nosuch</username></restorableobject>"));
    EXPECT_EQ(5703, o.code);
    EXPECT_EQ(0u, o.report.find("ORCL DB: verify user nosuch,Failed,ORCL DB: specified oracle user nosuch does not "
                                "exist;ORCL DB: verify execution rights to user nosuch,OK,;"))
        << o.report;
    EXPECT_NE(std::string::npos, o.report.find(";ORCL DB: verify database  status,OK,;")) << o.report;
    EXPECT_NE(std::string::npos, o.report.find(";verify system memory parameters,OK,;verify standalone and "
                                               "asmracnodelist,OK,;verify ASM status,Failed,ASM instance is not "
                                               "running;"))
        << "host entries carry no prefix: " << o.report;

    // A and B differ: one conflict entry while B is visited, 5720 unless B's user fails.
    const std::string group =
        "<ConsistencyGroupName>cg</ConsistencyGroupName><username>oracle</username>"
        "<restorableobject name=\"B\"><standalone>false</standalone>%s</restorableobject>"
        "<restorableobject name=\"A\"><standalone>true</standalone></restorableobject>"
        "<restorableobject name=\"C\"><standalone>true</standalone></restorableobject>";
    for (const bool bUserFails : {false, true}) {
        ScriptedService cg;
        cg.script["isASMRunning"] = {5707, "ASM instance is not running"};
        std::string options = group;
        options.replace(options.find("%s"), 2, bUserFails ? "<username>nosuch</username>" : "");
        cg.script["verifyUser nosuch"] = {5703, "specified oracle user nosuch does not exist"};
        o = runPrecheck(cg, PreflightCheckService::APPAWAREMOUNT, mountRequest("number=\"1\" isasm=\"true\"", options));
        const std::string conflict = "Verify Standalone/RAC settings ,Failed,Standalone/RAC settings should be same "
                                     "for all applications in a consistency group;";
        const size_t at = o.report.find(conflict);
        ASSERT_NE(std::string::npos, at) << o.report;
        EXPECT_EQ(std::string::npos, o.report.find(conflict, at + 1)) << "written once";
        EXPECT_EQ(at + conflict.size(), o.report.find("B DB: verify user")) << "before B's own entries: " << o.report;
        EXPECT_EQ(bUserFails ? 5703 : 5720, o.code);
        EXPECT_FALSE(cg.called("checkASMRacNode")) << "the last record is stand-alone";
    }

    // Without ASM there are no ASM entries, disk group or not; the conflict is not checked.
    ScriptedService plain;
    o = runPrecheck(plain, PreflightCheckService::APPAWAREMOUNT,
                    "<preflight number=\"2\"><restore-option volgroupname=\"NEWDG\"/><provisioning-options>"
                    "<restorableobject name=\"A\"><standalone>true</standalone></restorableobject>"
                    "<restorableobject name=\"B\"/></provisioning-options></preflight>");
    EXPECT_EQ("verify system memory parameters,OK,;", o.report);
    EXPECT_EQ(0, o.code);

    // All RAC in ASM: the node check runs, and the new disk group is checked.
    ScriptedService rac;
    rac.script["checkASMRacNode"] = {5720, "Selected target host is not ASM RAC enabled"};
    o = runPrecheck(rac, PreflightCheckService::APPAWAREMOUNT,
                    "<preflight isasm=\"true\"><restore-option volgroupname=\"NEWDG\"/><provisioning-options>"
                    "<username>oracle</username></provisioning-options></preflight>");
    EXPECT_EQ("verify system memory parameters,OK,;verify standalone and asmracnodelist,Failed,Selected target host "
              "is not ASM RAC enabled;verify ASM status,OK,;verify diskgroup NEWDG,OK,;",
              o.report);
    EXPECT_EQ(5720, o.code);
}

// Each database of a group is compared by its own source version, whatever order the
// request lists them in; a database without one of its own takes the last version found.
TEST(PreflightReport, AppawareGroupVersionsAreEachDatabases)
{
    const std::string group = "<ConsistencyGroupName>cg</ConsistencyGroupName><username>oracle</username>"
                              "<restorableobject name=\"A\"/><restorableobject name=\"B\"/>"
                              "<restorableobject name=\"C\"/>";
    const std::string newer = "source 21.3.0.0 target 19.3.0.0.0,Failed,%s DB: Oracle Source version is greater "
                              "than Target;";
    const struct {
        const char* versions;
        std::string a, b, c;
    } cases[] = {
        {"A:21.3.0.0.0,B:19.3.0.0.0", newer, "source 19.3.0.0 target 19.3.0.0.0,OK,;",
         "source 19.3.0.0 target 19.3.0.0.0,OK,;"},
        {"B:19.3.0.0.0,A:21.3.0.0.0", newer, "source 19.3.0.0 target 19.3.0.0.0,OK,;", newer},
        {"B:12.2.0.1.0,C:11.2.0.4.0", "source 11.2.0.4 target 19.3.0.0.0,OK,;",
         "source 12.2.0.1 target 19.3.0.0.0,OK,;", "source 11.2.0.4 target 19.3.0.0.0,OK,;"},
    };
    for (const auto& c : cases) {
        ScriptedService s;
        const Outcome o = runPrecheck(s, PreflightCheckService::APPAWAREMOUNT,
                                      mountRequest("number=\"1\" sourceversion=\"" + std::string(c.versions) + "\"",
                                                   group));
        const std::map<std::string, std::string> want = {{"A", c.a}, {"B", c.b}, {"C", c.c}};
        bool refused = false;
        for (const auto& db : want) {
            std::string entry = db.second;
            if (entry.find("%s") != std::string::npos) {
                entry.replace(entry.find("%s"), 2, db.first);
                refused = true;
            }
            EXPECT_NE(std::string::npos,
                      o.report.find(db.first + " DB: verify Oracle Versions compatibility " + entry))
                << c.versions << " " << db.first << ": " << o.report;
        }
        EXPECT_EQ(refused ? 5764 : 0, o.code) << c.versions;
    }
}

TEST(PreflightReport, Switch)
{
    const std::string opt = "<restore-option preferred-diskgroup=\"NEWDG\" osuser=\"oracle\" oraclehome=\"/u01/h\" "
                            "localtarget=\"%s\"/>";
    auto request = [&](const std::string& attrs, const std::string& target) {
        std::string o = opt;
        o.replace(o.find("%s"), 2, target);
        return "<preflight op=\"switch\" name=\"ORCL\" " + attrs + "><restore-option preferred-diskgroup=\"X\" "
               "osuser=\"x\" localtarget=\"X\"/>" + o + "</preflight>";
    };
    ScriptedService s;
    s.script["verifyUser oracle"] = {5703, "specified oracle user oracle does not exist"};
    s.script["isASMRunning"] = {5707, "ASM instance is not running"};
    Outcome o = runPrecheck(s, PreflightCheckService::SWITCH, request("number=\"1\" isclustered=\"yes\"", "TGT"));
    EXPECT_EQ(5703, o.code) << "the first failing check's code";
    EXPECT_EQ(FAILED, o.status);
    EXPECT_EQ("verify user oracle,Failed,specified oracle user oracle does not exist;"
              "verify execution rights to user oracle,OK,;verify ORACLE_HOME ownership for oracle,OK,;"
              "verify ASM status,Failed,ASM instance is not running;verify CRS status,OK,;"
              "verify diskgroup NEWDG,OK,;verify database ORCL status,OK,;"
              "verify target diskgroup TGT available,OK,;",
              o.report);
    EXPECT_TRUE(s.called("ownOracleHome oracle ORCL /u01/h"));
    EXPECT_TRUE(s.called("isDatabaseRunning ORCL oracle /u01/h rac"));

    ScriptedService other;
    other.script["isCRSRunning"] = {5708, "CRS-4535: Cluster Ready Services is offline"};
    o = runPrecheck(other, PreflightCheckService::SWITCH, request("number=\"2\" isclustered=\"true\"", ""));
    EXPECT_EQ(5708, o.code) << "only the cluster stack fails";
    EXPECT_EQ("verify ASM status,OK,;verify CRS status,Failed,CRS-4535: Cluster Ready Services is offline;"
              "verify diskgroup NEWDG,OK,;verify database ORCL status,OK,;",
              o.report);

    ScriptedService clean;
    o = runPrecheck(clean, PreflightCheckService::SWITCH, request("isclustered=\"false\"", ""));
    EXPECT_EQ(0, o.code);
    EXPECT_EQ(COMPLETED, o.status);
    EXPECT_EQ("verify ASM status,OK,;verify diskgroup NEWDG,OK,;verify database ORCL status,OK,;", o.report);
}

TEST(PreflightReport, Rebalance)
{
    const std::string migrate =
        "<preflight op=\"rebalance\" onlinemigrate=\"%s\"><restore-option preferred-diskgroup=\"src\" "
        "localtarget=\"Tgt\"/></preflight>";
    auto request = [&](const char* flag) {
        std::string r = migrate;
        r.replace(r.find("%s"), 2, flag);
        return r;
    };
    ScriptedService s;
    Outcome o = runPrecheck(s, PreflightCheckService::REBALANCE, request("true"));
    EXPECT_EQ(0, o.code);
    EXPECT_EQ(COMPLETED, o.status);
    EXPECT_EQ("Online migration checks,OK,", o.report);
    EXPECT_TRUE(s.called("migrationChecks SRC TGT")) << "names in upper case";

    s.script["migrationChecks SRC TGT"] = {5738, "Not enough free space in migration target diskgroup TGT"};
    o = runPrecheck(s, PreflightCheckService::REBALANCE, request("true"));
    EXPECT_EQ(5737, o.code) << "one code for every migration failure";
    EXPECT_EQ(FAILED, o.status);
    EXPECT_EQ("Online migration checks,Failed,Not enough free space in migration target diskgroup TGT", o.report);

    // Anything but exactly "true", and an unreadable request, look for candidate disks.
    for (const std::string& text : {request("TRUE"), std::string("garbage")}) {
        ScriptedService none;
        o = runPrecheck(none, PreflightCheckService::REBALANCE, text);
        EXPECT_EQ(5713, o.code);
        EXPECT_EQ("query ASM Disks,Failed,Found 0 usable ASM disks with status of CANDIDATE, PROVISIONED or FORMER "
                  "for Rebalance",
                  o.report);
        EXPECT_FALSE(none.called("migrationChecks"));
    }
    ScriptedService failed;
    failed.candidates = 2;
    failed.script["queryASMDisks"] = {5151, ""};
    EXPECT_EQ(5713, runPrecheck(failed, PreflightCheckService::REBALANCE, request("no")).code);

    ScriptedService found;
    found.candidates = 3;
    found.setErrorMessage("earlier");
    o = runPrecheck(found, PreflightCheckService::REBALANCE, request(""));
    EXPECT_EQ(0, o.code);
    EXPECT_EQ(COMPLETED, o.status);
    EXPECT_EQ("earlier", o.report) << "no report stored on success";
    EXPECT_EQ(3u, found.getDisks().size());
}

// ---- ASM checks over the ASM manager ----

TEST(PreflightAsmChecks, DiskgroupNamesAndExistence)
{
    AsmService s;
    s.asm_.answers[{"asmDiskgroupExists.sql", "DATA"}] = "1";
    s.asm_.answers[{"asmDiskgroupExists.sql", "FREE"}] = "0";
    s.asm_.answers[{"asmDiskgroupExists.sql", "GARBLED"}] = "ORA-01034";
    const struct {
        std::string dg;
        int inUse;
        std::string inUseText;
        int available;
    } cases[] = {
        {"FREE", 0, "", 5736},
        {"DATA", 5709, "Diskgroup DATA already exists", 0},
        {std::string(31, 'A'), 5714, "Diskgroup name " + std::string(31, 'A') + " is invalid", 5736},
        {"MY-DG", 5714, "Diskgroup name MY-DG is invalid", 5736},
        {"1BAD", 5714, "Diskgroup name 1BAD is invalid", 5736},
        {"", 5714, "Diskgroup name  is invalid", 5736},
        // ASM cannot be asked, or answers no count: the name is neither known free nor
        // known missing.
        {"UNASKED", 5707, "Failed to verify whether diskgroup UNASKED exists", 5707},
        {"GARBLED", 5707, "Failed to verify whether diskgroup GARBLED exists", 5707},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(c.inUse, s.isDiskgroupInUse(c.dg, err)) << c.dg;
        EXPECT_EQ(c.inUseText, err);
        err.clear();
        EXPECT_EQ(c.available, s.isDiskgroupAvailable(c.dg, err)) << c.dg;
        EXPECT_EQ(c.available == 5707   ? c.inUseText
                  : c.available != 0 ? "Diskgroup " + c.dg + " does not exist"
                                     : "",
                  err)
            << c.dg;
    }
}

TEST(PreflightAsmChecks, MigrationSpace)
{
    const struct {
        uint64_t targetFree;
        int rc;
    } cases[] = {{600, 0}, {599, 5738}, {5000, 0}};
    for (const auto& c : cases) {
        AsmService s;
        s.asm_.group("SRC", 1000, 400);
        s.asm_.group("TGT", 2000, c.targetFree);
        std::string err;
        EXPECT_EQ(c.rc, s.migrationChecks("SRC", "TGT", err)) << c.targetFree;
        EXPECT_EQ(c.rc ? "Not enough free space in migration target diskgroup TGT" : "", err);
    }

    AsmService s;
    s.asm_.group("SRC", 1000, 400);
    s.asm_.answers[{"asmDiskgroupExists.sql", "NOSRC"}] = "0";
    s.asm_.answers[{"asmDiskgroupExists.sql", "NOTGT"}] = "0";
    std::string err;
    EXPECT_EQ(5736, s.migrationChecks("NOSRC", "SRC", err));
    EXPECT_EQ("Migration source diskgroup NOSRC not mounted", err);
    EXPECT_EQ(5736, s.migrationChecks("SRC", "NOTGT", err));
    EXPECT_EQ("Migration target diskgroup NOTGT not mounted", err);
    // ASM not asked (the query fails) is no answer about the disk group.
    EXPECT_EQ(5738, s.migrationChecks("UNASKED", "SRC", err));
    EXPECT_EQ("Failed to verify whether migration source diskgroup UNASKED is mounted", err);
    EXPECT_EQ(5738, s.migrationChecks("SRC", "UNASKED", err));
    EXPECT_EQ("Failed to verify whether migration target diskgroup UNASKED is mounted", err);
    s.asm_.answers[{"asmDiskgroupExists.sql", "TGT"}] = "1";
    EXPECT_EQ(5738, s.migrationChecks("SRC", "TGT", err));
    EXPECT_EQ("Failed to find free space in migration target diskgroup TGT", err);
    s.asm_.answers.erase({"asmDiskgroupFreeSize.sql", "SRC"});
    EXPECT_EQ(5738, s.migrationChecks("SRC", "TGT", err));
    EXPECT_EQ("Failed to find used space of migration source diskgroup SRC", err);
}

TEST(PreflightAsmChecks, CandidateDisksAndDevices)
{
    AsmService s;
    s.asm_.answers[{"asmCandidateDisks.sql", ""}] = "/dev/rdsk/c2t0d0s0\n/dev/rdsk/c2t1d0s0 /dev/rdsk/c2t2d0s0";
    for (int i = 0; i < 3; ++i)
        s.asm_.answers[{"asmDeviceSize.sql", "/dev/rdsk/c2t" + std::to_string(i) + "d0s0"}] = "2";
    EXPECT_EQ(0, s.queryASMDisks());
    ASSERT_EQ(3u, s.getDisks().size());
    for (const auto& disk : s.getDisks()) {
        EXPECT_EQ(2097152u, disk->getTotalSize()) << disk->getName();
        EXPECT_EQ(2097152u, disk->getFreeSpace());
    }
    EXPECT_EQ("/dev/rdsk/c2t1d0s0", s.getDisks()[1]->getName());
    EXPECT_EQ(0u, s.getDeviceSize("/dev/rdsk/c9t9d9s9"));

    AsmService none;
    EXPECT_NE(0, none.queryASMDisks()) << "a failed query is passed on";
    EXPECT_TRUE(none.getDisks().empty());

    TempDir dir;
    std::string err;
    EXPECT_EQ(5710, s.validateDevices(dir.file("missing.conf"), err));
    EXPECT_EQ("ASM Device configuration file " + dir.file("missing.conf") + " does not exist", err);
    err.clear();
    EXPECT_EQ(-1, s.validateDevices(dir.write("devices.conf", "/dev/rdsk/a,,/dev/rdsk/b\n"), err));
    EXPECT_EQ("", err);
}

namespace {

// A host whose grid home's oracle binary is this test's user's, running `procs`: a "ps"
// pipeline gets them in the shape its options ask for, and the rest of it runs for real.
struct ProcessHost : StubUtils {
    struct Proc {
        Proc(std::string u, std::string c, std::string r = std::string())
            : user(std::move(u)), command(std::move(c)), realUser(std::move(r))
        {
        }
        std::string user;  // effective
        std::string command;
        std::string realUser;  // empty: the effective one
    };

    explicit ProcessHost(const char* zones = "0\n")
    {
        std::filesystem::create_directories(grid.path() + "/bin");
        grid.write("bin/oracle", "");
        answer(ASMHelper::kZoneProbe, zones);
    }

    using StubUtils::runPopenCmd;
    int runPopenCmd(const std::string& cmd, int& exitcode, bool logfailure, uint64_t lines, std::string& Output,
                    bool logCmd) override
    {
        const size_t pipe = cmd.find('|');
        if (cmd.rfind("ps ", 0) != 0 || pipe == std::string::npos || psFails)
            return StubUtils::runPopenCmd(cmd, exitcode, logfailure, lines, Output, logCmd);
        commands.push_back(cmd);
        const bool owners = cmd.find("o ruid,uid,pid,stime,time,args") != std::string::npos;
        std::string text = owners ? "RUID   UID   PID    STIME        TIME COMMAND\n"
                                  : "     UID   PID  PPID   C    STIME TTY         TIME CMD\n";
        int pid = 1200;
        for (const Proc& p : procs) {
            const std::string n = std::to_string(pid++);
            text += owners ? unix_test::psUid(p.realUser.empty() ? p.user : p.realUser) + " " + unix_test::psUid(p.user) + " " + n +
                                 " 10:00:01 00:00:01 " + p.command + "\n"
                           : "    " + p.user + "  " + n + "     1   0 10:00:01 ?           0:01 " + p.command + "\n";
        }
        return UnixUtils::runPopenCmd("printf '%s' " + EscapeHelper::shellQuote(text) + " " + cmd.substr(pipe),
                                      exitcode, logfailure, lines, Output, logCmd);
    }

    int readFromFile(const std::string& file, std::string& str) override
    {
        if (file != "/etc/oratab")
            return 5582;
        str = "+ASM1:" + grid.path() + ":N\n";
        return 0;
    }

    TempDir grid;
    std::vector<Proc> procs;
    bool psFails = false;
};

}  // namespace

TEST(PreflightAsmChecks, AsmProcesses)
{
    const std::string me = ::getpwuid(::geteuid())->pw_name;
    const std::string other = me == "nobody" ? "daemon" : "nobody";
    const struct {
        const char* what;
        std::vector<ProcessHost::Proc> procs;
        int rc;
    } cases[] = {
        {"stand-alone", {{me, "asm_pmon_+ASM"}}, 5720},
        {"a node of a cluster", {{me, "asm_pmon_+ASM2"}}, 0},
        {"no ASM", {}, 0},
        // Processes any local user can start tell nothing of how ASM runs here.
        {"a user's stand-alone name first", {{other, "asm_pmon_+ASM"}, {me, "asm_pmon_+ASM2"}}, 0},
        {"the owner's setuid binary run by a user", {{me, "asm_pmon_+ASM", other}, {me, "asm_pmon_+ASM1"}}, 0},
        {"a user's argument", {{other, "sleep 600 asm_pmon_+ASM"}}, 0},
        {"a user's node name before a stand-alone ASM", {{other, "asm_pmon_+ASM3"}, {me, "asm_pmon_+ASM"}}, 5720},
        {"a user's node name by the setuid binary", {{me, "asm_pmon_+ASM3", other}, {me, "asm_pmon_+ASM"}}, 5720},
    };
    for (const auto& c : cases) {
        ProcessHost host;
        host.procs = c.procs;
        AsmService s;
        std::string err;
        EXPECT_EQ(c.rc, s.checkASMRacNode(err)) << c.what;
        EXPECT_EQ(c.rc ? "Selected target host is not ASM RAC enabled" : "", err) << c.what;
    }
    {
        // In the global zone only its own processes count; a failing listing passes.
        ProcessHost host("1\n");
        host.procs = {{me, "asm_pmon_+ASM"}};
        AsmService s;
        std::string err;
        EXPECT_EQ(5720, s.checkASMRacNode(err));
        EXPECT_EQ("ps  -z0  -o ruid,uid,pid,stime,time,args | grep asm_pmon_+ASM | grep -v grep",
                  host.commands.back());
        host.psFails = true;
        err.clear();
        EXPECT_EQ(0, s.checkASMRacNode(err));
        EXPECT_EQ("", err);
    }
    // The ASM monitor counts when its owner owns the grid home's oracle binary (the listing
    // as answered below).
    ProcessHost utils;
    utils.psFails = true;
    AsmService s;
    std::string err;
    EXPECT_EQ(5707, s.isASMRunning(err));
    EXPECT_EQ("ASM instance is not running", err);
    utils.answer("ps  -eo ruid,uid,pid,stime,time,args | grep asm_pmon | grep -v grep",
                 unix_test::psUid(me) + " " + unix_test::psUid(me) + " 1 10:00:01 00:00:01 asm_pmon_+ASM1\n");
    err.clear();
    EXPECT_EQ(0, s.isASMRunning(err));
    EXPECT_EQ("", err);
}
