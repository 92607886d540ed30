// The discovery cache: lower-cased database keys, exact instance keys, and the removal of
// a pair together with the pairs it displaced.

#include <gtest/gtest.h>

#include <thread>

#include "providers/oracle/host/OracleDiscover.h"

namespace {

// Every test starts from an empty cache: the entries it wrote are cleared again.
class DiscoverCache : public ::testing::Test {
protected:
    // The cache outlives the fixture object, so the cleanup has to go by name: it clears the 4 x 5
    // = 20 pairs of these databases and instances. A test that caches another name must add it
    // here, or its entry reaches the next test.
    void TearDown() override
    {
        for (const char* db : {"orcl", "orcl2", "sales", "prod"})
            for (const char* inst : {"orcl1", "orcl2", "ORCL1", "prod1", "x"})
                cache.clearCacheDetailsWithDBInstance(db, inst);
    }
    struct Entry {
        std::string db, pid, home;
    };
    // Reads the three instance-keyed values. An instance that is not cached gives three empty
    // strings, which lets a caller check for absence by joining them.
    Entry of(const std::string& inst) const
    {
        return {cache.getInstanceDBFromCache(inst), cache.getInstancePidFromCache(inst),
                cache.getInstanceOraclehomeFromCache(inst)};
    }
    OracleDiscover cache;
};

}  // namespace

TEST_F(DiscoverCache, KeysAndLookups)
{
    OracleDiscover::lockDiscoveryCache();
    EXPECT_EQ(0, cache.updateOracleDiscoveryCacheMap("ORCL", "orcl1", "1234", "/u01/h"));
    OracleDiscover::unlockDiscoveryCache();
    EXPECT_EQ("orcl1", cache.getDBInstanceFromCache("ORCL"));
    EXPECT_EQ("orcl1", cache.getDBInstanceFromCache("orcl"));
    const Entry e = of("orcl1");
    EXPECT_EQ("orcl", e.db);
    EXPECT_EQ("1234", e.pid);
    EXPECT_EQ("/u01/h", e.home);
    // Instance names are exact.
    EXPECT_EQ("", cache.getInstancePidFromCache("ORCL1"));
    EXPECT_EQ("", cache.getInstanceDBFromCache("ORCL1"));
    // Lookups insert nothing; a later update overwrites.
    EXPECT_EQ("", cache.getDBInstanceFromCache("sales"));
    // The empty strings overwrite the pid and home, while the link from orcl1 to its database
    // stays.
    EXPECT_EQ(0, cache.updateOracleDiscoveryCacheMap("orcl", "orcl1", "", ""));
    EXPECT_EQ("", of("orcl1").pid);
    EXPECT_EQ("", of("orcl1").home);
    EXPECT_EQ("orcl", of("orcl1").db);
}

TEST_F(DiscoverCache, ClearingFollowsDisplacedPairs)
{
    // Each case fills the cache, clears one pair and lists what must then be gone or kept. The
    // fill functions capture nothing, so they convert to plain function pointers.
    struct Case {
        const char* what;
        void (*fill)(OracleDiscover&);
        const char* db;
        const char* inst;
        std::vector<const char*> goneInsts;
        std::vector<const char*> goneDbs;
        std::vector<const char*> keptDbs;
    } cases[] = {
        {"the pair alone",
         [](OracleDiscover& c) {
             c.updateOracleDiscoveryCacheMap("orcl", "orcl1", "1", "/h");
             c.updateOracleDiscoveryCacheMap("sales", "prod1", "2", "/h");
         },
         "ORCL", "orcl1", {"orcl1"}, {"orcl"}, {"sales"}},
        {"the database's other instance",
         [](OracleDiscover& c) { c.updateOracleDiscoveryCacheMap("orcl", "orcl2", "1", "/h"); }, "orcl", "orcl1",
         {"orcl2", "orcl1"}, {"orcl"}, {}},
        {"the instance's other database",
         [](OracleDiscover& c) {
             // The cleared pair is orcl/orcl1, but orcl1 is recorded under orcl2. Clearing has to
             // follow that record and drop orcl2 too, while sales with its own instance stays.
             c.updateOracleDiscoveryCacheMap("orcl2", "orcl1", "1", "/h");
             c.updateOracleDiscoveryCacheMap("sales", "prod1", "2", "/h");
         },
         "orcl", "orcl1", {"orcl1"}, {"orcl2"}, {"sales"}},
        {"both displaced",
         [](OracleDiscover& c) {
             // Here the pair orcl/orcl1 touches two entries: orcl leads to orcl2, and orcl1 leads
             // back to sales. Both must go.
             c.updateOracleDiscoveryCacheMap("orcl", "orcl2", "1", "/h");
             c.updateOracleDiscoveryCacheMap("sales", "orcl1", "2", "/h");
         },
         "orcl", "orcl1", {"orcl1", "orcl2"}, {"orcl", "sales"}, {}},
        {"nothing cached", [](OracleDiscover&) {}, "orcl", "orcl1", {"orcl1"}, {"orcl"}, {}},
    };
    for (const auto& c : cases) {
        c.fill(cache);
        EXPECT_EQ(0, cache.clearCacheDetailsWithDBInstance(c.db, c.inst)) << c.what;
        for (const char* inst : c.goneInsts) {
            const Entry e = of(inst);
            EXPECT_EQ("", e.db + e.pid + e.home) << c.what << ": " << inst;
        }
        for (const char* db : c.goneDbs)
            EXPECT_EQ("", cache.getDBInstanceFromCache(db)) << c.what << ": " << db;
        for (const char* db : c.keptDbs)
            EXPECT_NE("", cache.getDBInstanceFromCache(db)) << c.what << ": " << db;
        // Called by hand because kept pairs such as sales/prod1 would otherwise still be cached
        // when the next case fills.
        TearDown();
    }
}

TEST_F(DiscoverCache, OneCacheForEveryThread)
{
    // The writer uses an OracleDiscover of its own, and the fixture's object reads the entry after
    // the join. This passes only if the maps are shared between objects and threads.
    std::thread writer([] {
        OracleDiscover d;
        OracleDiscover::lockDiscoveryCache();
        d.updateOracleDiscoveryCacheMap("prod", "prod1", "77", "/u01/p");
        OracleDiscover::unlockDiscoveryCache();
    });
    writer.join();
    OracleDiscover::lockDiscoveryCache();
    EXPECT_EQ("prod1", cache.getDBInstanceFromCache("PROD"));
    EXPECT_EQ("77", cache.getInstancePidFromCache("prod1"));
    OracleDiscover::unlockDiscoveryCache();
}
