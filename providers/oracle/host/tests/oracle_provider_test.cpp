// The Oracle provider's identity and service makers, the discoverable-instance map and the
// parts of the discovery service that need no database.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentutils/ConnectorConfig.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleDiscoveryService.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleServiceProvider.h"
#include "providers/oracle/host/tests/NoProcesses.h"
#include "providers/oracle/host/unix/OracleDiscoveryMapUtil.h"
#include "qrn/common/utils/KeldoraSingleton.h"

using unix_test::LogCapture;
using unix_test::TempDir;

namespace {

// Sets up the shared configuration singleton on first use and hands it out afterwards. Both locals
// are static: dir is declared first, so its folder exists when init() receives the path, and it
// stays for the rest of the run. The initialiser of ready makes init() run once, however many
// tests call config().
ConnectorConfig& config()
{
    static TempDir dir;
    static const bool ready = (KeldoraSingleton<ConnectorConfig>::ref().init(dir.path(), true), true);
    (void)ready;
    return KeldoraSingleton<ConnectorConfig>::ref();
}

// Takes four strings in the order instance, database, unique name, pid, so swapped arguments still
// compile. The home is the same for every record, and the cache check on orclb and the hint lines
// below rely on that path.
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

// Replaces the search of the host by a fixed list, so populateDiscoverableInstancesMap() runs its
// own naming and caching rules on known records. The order of the list matters, since the first
// record of a database keeps the map entry.
class FixedMap : public OracleDiscoveryMapUtil {
public:
    explicit FixedMap(std::vector<OracleInstInfo> records) : records_(std::move(records)) {}

protected:
    int gatherInstanceInfo() override
    {
        // Assigns rather than appends, so whatever the inherited list held before is replaced.
        orclInstInfoList = records_;
        return 0;
    }

private:
    std::vector<OracleInstInfo> records_;
};

// The makers of the services above host access, recording what they were handed; what
// they return only stands for a service and is never used as one.
struct Made {
    // Counts the calls of all three makers together; tests reset made before the calls they want
    // counted.
    int count = 0;
    ServiceProvider* provider = nullptr;
    JobSession* session = nullptr;
} made;
// Only its address matters. All three makers return it, cast to their own service type, so a
// pointer equal to it proves that the result came from a maker. It must not be dereferenced or
// deleted as a service.
int token;

// One template gives a maker for each service type. provider and session are overwritten at each
// call, so after several calls they describe the last one, while count covers them all.
template <class S>
S* stand(ServiceProvider* provider, JobSession* session)
{
    ++made.count;
    made.provider = provider;
    made.session = session;
    return reinterpret_cast<S*>(&token);
}

// The initialisers go by position: backup, restore, preflight. The cases with a single maker
// further down rely on the same order.
const OracleServiceMakers kMakers = {&stand<BackupService>, &stand<RestoreService>, &stand<PreflightCheckService>};

// Turns both scans into counters, so a test can see which of them doDiscovery_Impl() chose without
// any scan taking place.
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
    OracleServiceProvider p(kMakers);
    EXPECT_EQ("OracleConnector", p.name());
    EXPECT_EQ("Keldora Oracle Application Connector", p.desc());
    EXPECT_EQ(1, p.version());
    EXPECT_EQ(0, p.capabilities());
    // The application type is compared exactly: another case, a trailing blank or an empty text is
    // refused.
    for (const char* type : {"oracle", "ORACLE", "Oracle ", ""})
        EXPECT_FALSE(p.isInstanceSupported(type)) << type;
    EXPECT_TRUE(p.isInstanceSupported("Oracle"));
    // Sweeps from -1 to 9, so numbers below and between the four offered ones are refused as well,
    // not just accepted ones confirmed.
    for (int t = -1; t <= 9; ++t) {
        const bool offered = t == 0 || t == 1 || t == 2 || t == 6;
        EXPECT_EQ(offered, p.isServiceSupported(static_cast<ServiceProvider::SERVICE_TYPE>(t))) << t;
    }
    // With no place to store the result, each create call answers -1 instead of writing through
    // the null pointer.
    EXPECT_EQ(-1, p.createDiscoveryService(nullptr, nullptr));
    EXPECT_EQ(-1, p.createBackupService(nullptr, nullptr));
    EXPECT_EQ(-1, p.createRestoreService(nullptr, nullptr));
    EXPECT_EQ(-1, p.createPreflightCheckService(nullptr, nullptr));
    DiscoveryService* discovery = nullptr;
    // Discovery needs no maker and accepts a null session.
    ASSERT_EQ(0, p.createDiscoveryService(&discovery, nullptr));
    // Unlike the pointers from stand(), this is a real service that the caller has to delete, so
    // it goes into a unique_ptr at once.
    std::unique_ptr<DiscoveryService> owned(discovery);
    EXPECT_EQ(&p, owned->getProvider());
    // Starts from a recognisable non-null address, so that the check after the call shows the
    // refusal left the caller's pointer alone.
    TruncateAppLogsService* truncate = reinterpret_cast<TruncateAppLogsService*>(&p);
    EXPECT_EQ(22, p.createTruncateAppLogsService(&truncate, nullptr));
    EXPECT_EQ(reinterpret_cast<TruncateAppLogsService*>(&p), truncate);
    // Here the call reports 0 and still yields no service, so a caller has to look at the pointer
    // as well as at the result.
    StorageMgmtService* storage = nullptr;
    EXPECT_EQ(0, p.createStorageMgmtService(&storage, nullptr));
    EXPECT_EQ(nullptr, storage);

    // Each service comes from its maker, for this provider and the job's session.
    JobSession* session = reinterpret_cast<JobSession*>(&p);
    BackupService* backup = nullptr;
    RestoreService* restore = nullptr;
    PreflightCheckService* preflight = nullptr;
    // Clears what earlier calls recorded, so that the count of 3 below covers just the three calls
    // that follow.
    made = Made();
    EXPECT_EQ(0, p.createBackupService(&backup, session));
    EXPECT_EQ(0, p.createRestoreService(&restore, session));
    EXPECT_EQ(0, p.createPreflightCheckService(&preflight, session));
    EXPECT_EQ(3, made.count);
    // These two fields hold the arguments of the last call, the one for preflight; the three
    // returned pointers and the count cover the others.
    EXPECT_EQ(&p, made.provider);
    EXPECT_EQ(session, made.session);
    EXPECT_EQ(reinterpret_cast<BackupService*>(&token), backup);
    EXPECT_EQ(reinterpret_cast<RestoreService*>(&token), restore);
    EXPECT_EQ(reinterpret_cast<PreflightCheckService*>(&token), preflight);
}

TEST(OracleProvider, ServicesWithoutMakersAreNotOffered)
{
    // Empty braces leave all three makers null. Each further row sets one maker and expects one
    // service, so a provider that looked at the wrong maker, or offered all as soon as one was
    // there, would fail.
    const struct {
        const char* what;
        OracleServiceMakers makers;
        bool backup, restore, preflight;
    } cases[] = {
        {"none", {}, false, false, false},
        {"backup only", {&stand<BackupService>, nullptr, nullptr}, true, false, false},
        {"restore only", {nullptr, &stand<RestoreService>, nullptr}, false, true, false},
        {"preflight only", {nullptr, nullptr, &stand<PreflightCheckService>}, false, false, true},
    };
    for (const auto& c : cases) {
        OracleServiceProvider p(c.makers);
        // Discovery does not depend on a maker, so it is offered in every row, even in the one
        // with none.
        EXPECT_TRUE(p.isServiceSupported(ServiceProvider::DISCOVERY)) << c.what;
        EXPECT_EQ(c.backup, p.isServiceSupported(ServiceProvider::BACKUP)) << c.what;
        EXPECT_EQ(c.restore, p.isServiceSupported(ServiceProvider::RESTORE)) << c.what;
        EXPECT_EQ(c.preflight, p.isServiceSupported(ServiceProvider::PREFLIGHT)) << c.what;
        BackupService* backup = nullptr;
        RestoreService* restore = nullptr;
        PreflightCheckService* preflight = nullptr;
        // What isServiceSupported() says and what the create call does must agree: an offered
        // service gives 0 and a pointer, any other gives -1 and leaves the pointer null.
        EXPECT_EQ(c.backup ? 0 : -1, p.createBackupService(&backup, nullptr)) << c.what;
        EXPECT_EQ(c.restore ? 0 : -1, p.createRestoreService(&restore, nullptr)) << c.what;
        EXPECT_EQ(c.preflight ? 0 : -1, p.createPreflightCheckService(&preflight, nullptr)) << c.what;
        EXPECT_EQ(c.backup, backup != nullptr) << c.what;
        EXPECT_EQ(c.restore, restore != nullptr) << c.what;
        EXPECT_EQ(c.preflight, preflight != nullptr) << c.what;
    }
}

TEST(OracleProvider, TheRegisteredMakersServeEveryProviderMadeLater)
{
    // What the service configurator makes before and after the daemon registers it.
    std::unique_ptr<ACE_Service_Object> early(_make_OracleServiceProvider(nullptr));
    // This part has to come before registerOracleProvider(): the registered makers stay for the
    // whole process, and a provider made after that would offer backup.
    auto* before = dynamic_cast<OracleServiceProvider*>(early.get());
    ASSERT_NE(nullptr, before);
    EXPECT_FALSE(before->isServiceSupported(ServiceProvider::BACKUP));

    ASSERT_TRUE(registerOracleProvider(kMakers));
    // The factory fills this with the function that disposes of the object it returned. Passing
    // null, as above, is allowed when the caller deletes the object itself.
    ACE_Service_Object_Exterminator gobble = nullptr;
    ACE_Service_Object* object = _make_OracleServiceProvider(&gobble);
    ASSERT_NE(nullptr, object);
    ASSERT_EQ(&_gobble_OracleServiceProvider, gobble);
    auto* after = dynamic_cast<OracleServiceProvider*>(object);
    ASSERT_NE(nullptr, after);
    for (auto type : {ServiceProvider::BACKUP, ServiceProvider::RESTORE, ServiceProvider::PREFLIGHT})
        EXPECT_TRUE(after->isServiceSupported(type)) << type;
    RestoreService* restore = nullptr;
    made = Made();
    EXPECT_EQ(0, after->createRestoreService(&restore, nullptr));
    EXPECT_EQ(1, made.count);
    EXPECT_EQ(after, made.provider);
    // Ends the life of the object, and with it of after, which points to the same provider. Checks
    // on either must stand above this line.
    gobble(object);
    // A provider built directly, without the factory and without arguments, takes the registered
    // makers too.
    EXPECT_TRUE(OracleServiceProvider().isServiceSupported(ServiceProvider::PREFLIGHT));
}

TEST(OracleDiscoveryMap, KeysAndCacheUpdates)
{
    // With no hint file at this path, the keys come from the records alone. The setting lives in
    // the shared configuration and so carries over into later tests.
    config().set(ConnectorConfig::ORATAB_HINTFILE, std::string("/nonexistent/kdroratabhint"));
    // Four records leave two entries: orcl is filed under ORCL, orclb under its unique name ORCL_B
    // and not its database name ORCLB, none has no database and gets no entry, and orcl2 meets the
    // key ORCL already taken.
    FixedMap map({record("orcl", "ORCL", "orcl", "11"), record("orclb", "ORCLB", "ORCL_B", "12"),
                  record("none", "", "", "13"), record("orcl2", "ORCL", "ORCL", "14")});
    EXPECT_EQ(0, map.populateDiscoverableInstancesMap());
    const auto entries = map.getOratabInstanceInfoMap();
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("orcl", entries.at("ORCL").getInstanceName());  // the first found stays
    EXPECT_EQ("orclb", entries.at("ORCL_B").getInstanceName());
    OracleDiscover d;
    // The direct cache calls are made between lock and unlock. The cache is not part of d: it was
    // filled through map, and d, created afterwards, reads the same content.
    OracleDiscover::lockDiscoveryCache();
    EXPECT_EQ("14", d.getInstancePidFromCache("orcl2"));  // every record updates the cache
    EXPECT_EQ("", d.getInstancePidFromCache("none"));
    EXPECT_EQ("/u01/h", d.getInstanceOraclehomeFromCache("orclb"));
    // Takes the entries out again, so that the records of this test do not show up in later ones.
    // The instance to clear is looked up first, since orcl by now names orcl2, the last one
    // recorded.
    for (const char* db : {"orcl", "orcl_b"})
        d.clearCacheDetailsWithDBInstance(db, d.getDBInstanceFromCache(db));
    OracleDiscover::unlockDiscoveryCache();

    // The hint file's spelling of the database wins.
    TempDir dir;
    config().set(ConnectorConfig::ORATAB_HINTFILE, dir.write("hint", "orcl:ORCL:/u01/h\n"));
    // The record spells its database ORCL, while the hint line for instance ORCL begins with orcl;
    // the entry is therefore expected under orcl.
    FixedMap hinted({record("ORCL", "ORCL", "ORCL", "21")});
    hinted.populateDiscoverableInstancesMap();
    EXPECT_EQ(1u, hinted.getOratabInstanceInfoMap().count("orcl"));
    // The folder holding the hint file goes away with dir at the end of the test, so the setting
    // must not keep pointing into it.
    config().set(ConnectorConfig::ORATAB_HINTFILE, std::string("/nonexistent/kdroratabhint"));
    OracleDiscover::lockDiscoveryCache();
    d.clearCacheDetailsWithDBInstance("orcl", "ORCL");
    OracleDiscover::unlockDiscoveryCache();
}

// A primary and its standby on one host share the database name; the hint entry of the
// primary's instance names neither the standby's database nor its instance.
TEST(OracleDiscoveryMap, HintOfAnotherRunningInstanceKeepsTheKey)
{
    TempDir dir;
    config().set(ConnectorConfig::ORATAB_HINTFILE, dir.write("hint", "orcl:ORCL:/u01/h\n"));
    // Both records carry the database name ORCL and differ in instance and unique name. Matching
    // the hint by database name would give both the key orcl, and one of the two would vanish from
    // the map.
    const OracleInstInfo primary = record("ORCL", "ORCL", "ORCL", "31");
    const OracleInstInfo standby = record("ORCLSB", "ORCL", "ORCLSB", "32");
    // keys and cache can differ for one database: the map keeps the first instance found, the
    // cache the last one recorded. In the row with two instances, orcl therefore maps to ORCL but
    // is cached as ORCL2. The pair of primary and standby is run in both orders because the
    // outcome must not depend on which is found first.
    const struct {
        const char* what;
        std::vector<OracleInstInfo> found;
        std::map<std::string, std::string> keys;   // key -> instance of its entry
        std::map<std::string, std::string> cache;  // database -> instance last recorded
    } cases[] = {
        {"primary first", {primary, standby}, {{"orcl", "ORCL"}, {"ORCLSB", "ORCLSB"}},
         {{"orcl", "ORCL"}, {"orclsb", "ORCLSB"}}},
        {"standby first", {standby, primary}, {{"orcl", "ORCL"}, {"ORCLSB", "ORCLSB"}},
         {{"orcl", "ORCL"}, {"orclsb", "ORCLSB"}}},
        // Alone, an instance the hint entry names takes its spelling, whatever its unique name.
        {"standby alone", {record("ORCL", "ORCL", "ORCL_B", "33")}, {{"orcl", "ORCL"}}, {{"orcl", "ORCL"}}},
        // Two instances of one database stay one database, spelled as the hint spells it.
        {"two instances", {record("ORCL", "ORCL", "ORCL", "34"), record("ORCL2", "ORCL", "ORCL", "35")},
         {{"orcl", "ORCL"}}, {{"orcl", "ORCL2"}}},
    };
    OracleDiscover d;
    for (const auto& c : cases) {
        FixedMap map(c.found);
        EXPECT_EQ(0, map.populateDiscoverableInstancesMap()) << c.what;
        const auto entries = map.getOratabInstanceInfoMap();
        // Reduced to key and instance name, the whole map is compared at once, so a surplus entry
        // fails the case just as an absent one does.
        std::map<std::string, std::string> keys;
        for (const auto& e : entries)
            keys[e.first] = e.second.getInstanceName();
        EXPECT_EQ(c.keys, keys) << c.what;
        // Each database's cache entry names its own instance.
        OracleDiscover::lockDiscoveryCache();
        for (const auto& k : c.cache)
            EXPECT_EQ(k.second, d.getDBInstanceFromCache(k.first)) << c.what << " " << k.first;
        // The cache outlives each FixedMap, so what a case recorded is cleared before the next one
        // starts.
        for (const OracleInstInfo& i : c.found)
            d.clearCacheDetailsWithDBInstance(i.getDBUniqueName(), i.getInstanceName());
        // The loop pairs each instance with its own unique name. This is the pair it would not
        // name, the standby's instance under the primary's database, so a wrong entry in one case
        // cannot disturb the next.
        d.clearCacheDetailsWithDBInstance("orcl", "ORCLSB");
        OracleDiscover::unlockDiscoveryCache();
    }
    config().set(ConnectorConfig::ORATAB_HINTFILE, std::string("/nonexistent/kdroratabhint"));
}

TEST(OracleDiscoveryService, LevelsAndNamedInstances)
{
    NoProcesses quiet;
    OracleServiceProvider p;
    {
        Service s(&p, nullptr);
        // No instance is named in these two requests. Both succeed, yet discover() is counted
        // once, so only one of the two levels leads to the full scan.
        EXPECT_EQ(0, s.doDiscovery_Impl(nullptr, DiscoveryService::WIDE, nullptr));
        EXPECT_EQ(0, s.doDiscovery_Impl(nullptr, DiscoveryService::DEEP, nullptr));
        EXPECT_EQ(1, s.discovered);
        // The empty string in the list of names stands for no named instance. The type is matched
        // as spelled here too: of these two requests one reaches doSimpleDiscovery(), and the
        // other is still answered with 0.
        EXPECT_EQ(0, s.doDiscovery_Impl(nullptr, DiscoveryService::SIMPLE, {""}, {"Oracle"}, {""}, nullptr));
        EXPECT_EQ(0, s.doDiscovery_Impl(nullptr, DiscoveryService::SIMPLE, {""}, {"oracle"}, {""}, nullptr));
        EXPECT_EQ(1, s.simple);
        EXPECT_TRUE(s.getAppInstances().empty());
    }
    // Named at level DEEP: listed without checks; missing database credentials give -1.
    Service s(&p, nullptr);
    // Database authentication with a user but no password: the request can be turned down from its
    // options alone.
    const std::string noPassword = "<discover authtype=\"db\" username=\"sys\"/>";
    EXPECT_EQ(-1, s.doDiscovery_Impl(nullptr, DiscoveryService::DEEP, {"ORCL"}, {"Oracle"}, {""}, noPassword.c_str()));
    ASSERT_EQ(1u, s.getAppInstances().size());
    // The result list holds base class pointers; the cast shows that a named instance is listed as
    // an OracleInstance carrying the authentication type from the options.
    auto listed = std::dynamic_pointer_cast<OracleInstance>(s.getAppInstances().front());
    ASSERT_TRUE(listed);
    EXPECT_EQ("ORCL", listed->getName());
    EXPECT_FALSE(listed->isOSAuth());
    EXPECT_TRUE(listed->getBackupTargets().empty());

    // The first failure is the request's result; each instance is listed all the same.
    Service both(&p, nullptr);
    // Two names go with a single type here, and both are still listed, so the type holds for the
    // second name as well.
    EXPECT_EQ(-1, both.doDiscovery_Impl(nullptr, DiscoveryService::AUTHENTICATE, {"ORCL", "PROD"}, {"Oracle"}, {""},
                                        noPassword.c_str()));
    EXPECT_EQ(2u, both.getAppInstances().size());
    EXPECT_NE(std::string::npos, both.getErrorMessage().find("DB user Credentials Validation: FAILED"))
        << both.getErrorMessage();
}

TEST(OracleDiscoveryService, LoggedOptionsHideEveryPassword)
{
    // Each secret is a piece of the password that a mask ending too early would leave behind. For
    // 'x y z', stopping at the first blank would leave "y z"; for pu||ma, taking the doubled bar
    // for the end of the value would leave "ma". In a new row, the piece must not occur anywhere
    // else in the options, or the check fails on a correct mask.
    const struct {
        const char* options;
        const char* secret;
    } cases[] = {
        {"<discover authtype=\"DB\" username=\"sys\" password=\"a b&amp;c\"/>", "a b"},
        {"<discover password='x y z'/>", "y z"},
        {"authtype#DB|password#se cret|username#sys", "se cret"},
        {"password=top secret", "top"},
        {"authtype=DB password=\"Sec ret#1\" username=sys", "ret#1"},
        {"<discover username=\"sys\" password = \"tiger\"/>", "tiger"},
        {"<discover password\n=\t'lion'/>", "lion"},
        {"authtype#DB|password #pu||ma|username#sys", "ma"},
    };
    for (const auto& c : cases) {
        const std::string masked = OracleDiscoveryService::maskedOptions(c.options);
        EXPECT_EQ(std::string::npos, masked.find(c.secret)) << masked;
    }
    // Null options give a fixed text, so a log line can be built without testing the pointer
    // first.
    EXPECT_EQ("N/A", OracleDiscoveryService::maskedOptions(nullptr));
}
