// The Oracle provider's identity and factories, the discoverable-instance map and the
// parts of the discovery service that need no database.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agentutils/ConnectorConfig.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/OracleDiscover.h"
#include "providers/oracle/OracleDiscoveryService.h"
#include "providers/oracle/OracleInstance.h"
#include "providers/oracle/OracleServiceProvider.h"
#include "providers/oracle/OracleBackupService.h"
#include "providers/oracle/tests/NoProcesses.h"
#include "providers/oracle/unix/OracleDiscoveryMapUtil.h"
#include "qrn/common/utils/KeldoraSingleton.h"

using unix_test::LogCapture;
using unix_test::TempDir;

namespace {

ConnectorConfig& config()
{
    static TempDir dir;
    static const bool ready = (KeldoraSingleton<ConnectorConfig>::ref().init(dir.path(), true), true);
    (void)ready;
    return KeldoraSingleton<ConnectorConfig>::ref();
}

OracleInstInfo record(const std::string& inst, const std::string& db, const std::string& unique, const std::string& pid)
{
    OracleInstInfo info;
    info.setInstanceName(inst);
    info.setInstanceDBName(db);
    info.setDBUniqueName(unique);
    info.setPid(pid);
    info.setOracleHome("/u01/h");
    return info;
}

class FixedMap : public OracleDiscoveryMapUtil {
public:
    explicit FixedMap(std::vector<OracleInstInfo> records) : records_(std::move(records)) {}

protected:
    int gatherInstanceInfo() override
    {
        orclInstInfoList = records_;
        return 0;
    }

private:
    std::vector<OracleInstInfo> records_;
};

class Service : public OracleDiscoveryService {
public:
    using OracleDiscoveryService::OracleDiscoveryService;
    int discover() override
    {
        ++discovered;
        return 0;
    }
    int doSimpleDiscovery() override
    {
        ++simple;
        return 0;
    }
    int discovered = 0;
    int simple = 0;
};

}  // namespace

TEST(OracleProvider, IdentityAndFactories)
{
    OracleServiceProvider p;
    EXPECT_EQ("OracleConnector", p.name());
    EXPECT_EQ("Keldora Oracle Application Connector", p.desc());
    EXPECT_EQ(1, p.version());
    EXPECT_EQ(0, p.capabilities());
    for (const char* type : {"oracle", "ORACLE", "Oracle ", ""})
        EXPECT_FALSE(p.isInstanceSupported(type)) << type;
    EXPECT_TRUE(p.isInstanceSupported("Oracle"));
    for (int t = -1; t <= 9; ++t) {
        const bool offered = t == 0 || t == 1 || t == 2 || t == 6;
        EXPECT_EQ(offered, p.isServiceSupported(static_cast<ServiceProvider::SERVICE_TYPE>(t))) << t;
    }
    EXPECT_EQ(-1, p.createDiscoveryService(nullptr, nullptr));
    EXPECT_EQ(-1, p.createBackupService(nullptr, nullptr));
    EXPECT_EQ(-1, p.createRestoreService(nullptr, nullptr));
    EXPECT_EQ(-1, p.createPreflightCheckService(nullptr, nullptr));
    DiscoveryService* discovery = nullptr;
    ASSERT_EQ(0, p.createDiscoveryService(&discovery, nullptr));
    std::unique_ptr<DiscoveryService> owned(discovery);
    EXPECT_EQ(&p, owned->getProvider());
    TruncateAppLogsService* truncate = reinterpret_cast<TruncateAppLogsService*>(&p);
    EXPECT_EQ(22, p.createTruncateAppLogsService(&truncate, nullptr));
    EXPECT_EQ(reinterpret_cast<TruncateAppLogsService*>(&p), truncate);
    StorageMgmtService* storage = nullptr;
    EXPECT_EQ(0, p.createStorageMgmtService(&storage, nullptr));
    EXPECT_EQ(nullptr, storage);

    std::unique_ptr<ACE_Service_Object> plain(_make_OracleServiceProvider(nullptr));
    EXPECT_NE(nullptr, dynamic_cast<OracleServiceProvider*>(plain.get()));
    ACE_Service_Object_Exterminator gobble = nullptr;
    ACE_Service_Object* made = _make_OracleServiceProvider(&gobble);
    ASSERT_NE(nullptr, made);
    ASSERT_EQ(&_gobble_OracleServiceProvider, gobble);
    gobble(made);
}

TEST(OracleProvider, BackupServiceTakesOnlyOracleItemsWithUsableNames)
{
    OracleServiceProvider p;
    OracleBackupService backup(&p, nullptr);
    BackupItem oracle, lower, fs;
    oracle.setType("Oracle");
    oracle.setName("../x");
    lower.setType("oracle");
    fs.setType("FileSystem");
    EXPECT_EQ(5564, backup.isAppSupported_Impl(oracle));
    EXPECT_EQ("invalid database name", backup.getErrorMsg());
    EXPECT_FALSE(backup.getOracleBackupMgr("../x"));
    EXPECT_EQ(0, backup.isAppSupported_Impl(lower));
    EXPECT_EQ(0, backup.isAppSupported_Impl(fs));
}

TEST(OracleDiscoveryMap, KeysAndCacheUpdates)
{
    config().set(ConnectorConfig::ORATAB_HINTFILE, std::string("/nonexistent/kdroratabhint"));
    FixedMap map({record("orcl", "ORCL", "orcl", "11"), record("orclb", "ORCLB", "ORCL_B", "12"),
                  record("none", "", "", "13"), record("orcl2", "ORCL", "ORCL", "14")});
    EXPECT_EQ(0, map.populateDiscoverableInstancesMap());
    const auto entries = map.getOratabInstanceInfoMap();
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("orcl", entries.at("ORCL").getInstanceName());  // the first found stays
    EXPECT_EQ("orclb", entries.at("ORCL_B").getInstanceName());
    OracleDiscover d;
    OracleDiscover::lockDiscoveryCache();
    EXPECT_EQ("14", d.getInstancePidFromCache("orcl2"));  // every record updates the cache
    EXPECT_EQ("", d.getInstancePidFromCache("none"));
    EXPECT_EQ("/u01/h", d.getInstanceOraclehomeFromCache("orclb"));
    for (const char* db : {"orcl", "orcl_b"})
        d.clearCacheDetailsWithDBInstance(db, d.getDBInstanceFromCache(db));
    OracleDiscover::unlockDiscoveryCache();

    // The hint file's spelling of the database wins.
    TempDir dir;
    config().set(ConnectorConfig::ORATAB_HINTFILE, dir.write("hint", "orcl:ORCL:/u01/h\n"));
    FixedMap hinted({record("ORCL", "ORCL", "ORCL", "21")});
    hinted.populateDiscoverableInstancesMap();
    EXPECT_EQ(1u, hinted.getOratabInstanceInfoMap().count("orcl"));
    config().set(ConnectorConfig::ORATAB_HINTFILE, std::string("/nonexistent/kdroratabhint"));
    OracleDiscover::lockDiscoveryCache();
    d.clearCacheDetailsWithDBInstance("orcl", "ORCL");
    OracleDiscover::unlockDiscoveryCache();
}

TEST(OracleDiscoveryService, LevelsAndNamedInstances)
{
    NoProcesses quiet;
    OracleServiceProvider p;
    {
        Service s(&p, nullptr);
        EXPECT_EQ(0, s.doDiscovery_Impl(nullptr, DiscoveryService::WIDE, nullptr));
        EXPECT_EQ(0, s.doDiscovery_Impl(nullptr, DiscoveryService::DEEP, nullptr));
        EXPECT_EQ(1, s.discovered);
        EXPECT_EQ(0, s.doDiscovery_Impl(nullptr, DiscoveryService::SIMPLE, {""}, {"Oracle"}, {""}, nullptr));
        EXPECT_EQ(0, s.doDiscovery_Impl(nullptr, DiscoveryService::SIMPLE, {""}, {"oracle"}, {""}, nullptr));
        EXPECT_EQ(1, s.simple);
        EXPECT_TRUE(s.getAppInstances().empty());
    }
    // Named at level DEEP: listed without checks; missing database credentials give -1.
    Service s(&p, nullptr);
    const std::string noPassword = "<discover authtype=\"db\" username=\"sys\"/>";
    EXPECT_EQ(-1, s.doDiscovery_Impl(nullptr, DiscoveryService::DEEP, {"ORCL"}, {"Oracle"}, {""}, noPassword.c_str()));
    ASSERT_EQ(1u, s.getAppInstances().size());
    auto listed = std::dynamic_pointer_cast<OracleInstance>(s.getAppInstances().front());
    ASSERT_TRUE(listed);
    EXPECT_EQ("ORCL", listed->getName());
    EXPECT_FALSE(listed->isOSAuth());
    EXPECT_TRUE(listed->getBackupTargets().empty());

    // The first failure is the request's result; each instance is listed all the same.
    Service both(&p, nullptr);
    EXPECT_EQ(-1, both.doDiscovery_Impl(nullptr, DiscoveryService::AUTHENTICATE, {"ORCL", "PROD"}, {"Oracle"}, {""},
                                        noPassword.c_str()));
    EXPECT_EQ(2u, both.getAppInstances().size());
    EXPECT_NE(std::string::npos, both.getErrorMessage().find("DB user Credentials Validation: FAILED"))
        << both.getErrorMessage();
}

TEST(OracleDiscoveryService, LoggedOptionsHideEveryPassword)
{
    const struct {
        const char* options;
        const char* secret;
    } cases[] = {
        {"<discover authtype=\"DB\" username=\"sys\" password=\"a b&amp;c\"/>", "a b"},
        {"<discover password='x y z'/>", "y z"},
        {"authtype#DB|password#se cret|username#sys", "se cret"},
        {"password=top secret", "top"},
        {"authtype=DB password=\"Sec ret#1\" username=sys", "ret#1"},
    };
    for (const auto& c : cases) {
        const std::string masked = OracleDiscoveryService::maskedOptions(c.options);
        EXPECT_EQ(std::string::npos, masked.find(c.secret)) << masked;
    }
    EXPECT_EQ("N/A", OracleDiscoveryService::maskedOptions(nullptr));
}
