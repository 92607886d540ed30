// The zfs and zpool wrappers against canned tool output, through their real pipelines.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "framework/unix/Zfs.h"
#include "framework/unix/Zpool.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "framework/unix/tests/ZfsToolStub.h"
#include "qrn/common/config/ZpoolLabel.h"

using namespace unix_test;

namespace {

// Set while the globals are initialised, so the variable is in the environment before a test body
// runs. The comma operator drops setenv's result, and the constant exists only for this side
// effect.
const bool kScaled = (::setenv("KDR_TEST_TIMESCALE", "0.0001", 1), true);


// A Zfs with its own availability answer and mount table.
class TestZfs : public Zfs {
public:
    // The default names no existing file, so a test that doesn't point this at a table of its own
    // cannot pick up the mounts of the machine it runs on.
    std::string table = "/nonexistent/mnttab";

protected:
    std::string mountTable() const override { return table; }
};

// Puts one Zfs and one Zpool in place as the installed instances for each test, with canned
// answers from the stub. The members are built before the constructor body and die after the
// destructor body, so the installed pointers are valid for the whole test.
class ZfsFixture : public ::testing::Test {
protected:
    ZfsFixture() {
        Zfs::install(&zfs_);
        Zpool::install(&zpool_);
        // The availability probe gets a clean answer by default. Tests about the probe erase or
        // override this entry and use a fresh Zfs, because an answer once given is kept by the
        // object.
        stub_.tool("zfs -?", "");
    }
    // Takes both pointers out before zfs_ and zpool_ are destroyed, so no installed pointer
    // outlives its object.
    ~ZfsFixture() override {
        Zfs::install(nullptr);
        Zpool::install(nullptr);
    }
    // "zfs get -H" of one property answers the row.
    void property(const std::string& prop, const std::string& dataset, const std::string& value,
                  const std::string& source = "local") {
        // The key carries the shell quotes just as the wrapper writes them. property("used",
        // "p/fs", "3K") answers "zfs get -H 'used' 'p/fs'" with the four tab fields p/fs, used, 3K
        // and local. A second call for the same property and dataset replaces the first answer.
        stub_.tool("zfs get -H '" + prop + "' '" + dataset + "'", dataset + "\t" + prop + "\t" + value + "\t" + source);
    }
    // Takes names separated by single blanks and answers "zpool status" with one ONLINE pool for
    // each; "a b" gives two pool and state pairs.
    void pools(const std::string& names) {
        std::string status;
        for (size_t from = 0; from < names.size();) {
            const size_t sp = names.find(' ', from);
            // For the last name sp is npos, and substr cuts the huge length down to what is left
            // of the text.
            status += "  pool: " + names.substr(from, sp - from) + "\n state: ONLINE\n";
            // Going to names.size() after the last name ends the loop; otherwise the search goes
            // on behind the blank.
            from = sp == std::string::npos ? names.size() : sp + 1;
        }
        stub_.tool("zpool status", status);
    }

    // Declared first, so it is there before the wrappers are built and still there when they are
    // destroyed.
    ToolStub stub_;
    TestZfs zfs_;
    Zpool zpool_;
    TempDir tmp_;
};

}  // namespace

// Sizes come out in blocks of 512 bytes: "3K" is 3072 bytes and so 6 blocks, "1.50M" is 1572864
// bytes and so 3072 blocks. A number without a unit is taken as blocks already, so "512" stays
// 512.
TEST_F(ZfsFixture, SizeTextsInBlocks) {
    struct Case {
        const char* text;
        uint64_t blocks;
        // getValueInBlocks gives 0 for a text without a number, which looks the same as a real
        // zero. getZfsUsedCapacity tells the two apart by returning 5432 for "" and "K".
        int usedResult;  // getZfsUsedCapacity
    };
    const Case cases[] = {
        {"1.50M", 3072, 0},          {"2T", 4294967296ULL, 0}, {"1.5G", 3145728, 0}, {"512", 512, 0},
        {"3K", 6, 0},                {"", 0, 5432},            {"K", 0, 5432},
        {"1.5P", 3298534883328ULL, 0}, {"2E", 4503599627370496ULL, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.blocks, zpool_.getValueInBlocks(c.text)) << c.text;
        property("used", "p/fs", c.text);
        // A value that none of the cases yields, so the last check can prove that a failed call
        // leaves the caller's variable alone.
        uint64_t used = 99;
        EXPECT_EQ(c.usedResult, zfs_.getZfsUsedCapacity("p/fs", used)) << c.text;
        EXPECT_EQ(c.usedResult == 0 ? c.blocks : 99u, used) << c.text;
    }
}

// Covers how a row is split and how its value is cleaned: the ratios lose their trailing "x", and
// a row with the wrong number of columns is an error rather than a partial result.
TEST_F(ZfsFixture, PropertyRows) {
    // zpool get: tabs or blanks, four columns either way.
    for (const char* row : {"p\tdedupratio\t1.50x\t-", "p  dedupratio  1.50x  -"}) {
        stub_.tool("zpool get 'dedupratio' 'p'", std::string("NAME PROPERTY VALUE SOURCE\n") + row + "\n");
        std::string ratio;
        EXPECT_EQ(0, zpool_.getZpoolDedupratio("p", ratio)) << row;
        EXPECT_EQ("1.50", ratio) << row;
    }
    // Three columns instead of four: the call fails with 5436, and the ratio passed in keeps its
    // old "x".
    stub_.tool("zpool get 'dedupratio' 'p'", "NAME PROPERTY VALUE SOURCE\np dedupratio 1.50x\n");
    std::string ratio = "x";
    EXPECT_EQ(5436, zpool_.getZpoolDedupratio("p", ratio));
    EXPECT_EQ("x", ratio);

    // zfs get -H: exactly four tab fields.
    property("compressratio", "p/fs", "2.05x");
    EXPECT_EQ(0, zfs_.getZfsCompressratio("p/fs", ratio));
    EXPECT_EQ("2.05", ratio);
    // No output at all, five tab fields, and four fields parted by blanks. The last would do for
    // zpool get, but zfs get -H is split at tabs alone, so it counts as one field.
    for (const char* out : {"", "p/fs\tcompressratio\t2.05x\tlocal\textra", "p/fs compressratio 2.05x local"}) {
        stub_.tool("zfs get -H 'compressratio' 'p/fs'", out);
        ZfsProperty p;
        EXPECT_EQ(5432, zfs_.getProperty("compressratio", "p/fs", p)) << out;
    }
    property("compression", "p/fs", "off");
    property("dedup", "p/fs", "on");
    EXPECT_FALSE(zfs_.isZfsCompressionEnabled("p/fs"));
    EXPECT_TRUE(zfs_.isZfsDedupEnabled("p/fs"));
}

// The exit status of "zfs set" does not decide the result. Unless the tool reports a full pool,
// the property is read again and compared with the value asked for.
TEST_F(ZfsFixture, SetPropertyIsJudgedByReadingBack) {
    stub_.tool("zfs set 'mountpoint=/m' 'p/fs'", "cannot set property: out of space\n", 1);
    EXPECT_EQ(5578, zfs_.setProperty("mountpoint", "/m", "p/fs"));
    // The full pool was settled from the output alone, without a read. This has to be checked
    // here, since the next calls do run "zfs get" and the stub's record keeps growing.
    EXPECT_TRUE(stub_.ran("zfs get").empty());
    // Exit status 1 with the wanted value in place counts as success.
    stub_.tool("zfs set 'mountpoint=/m' 'p/fs'", "", 1);
    property("mountpoint", "p/fs", "/m");
    EXPECT_EQ(0, zfs_.setProperty("mountpoint", "/m", "p/fs"));
    // The same exit status, but the old value is still there, so the result is 5433.
    property("mountpoint", "p/fs", "/old");
    EXPECT_EQ(5433, zfs_.setProperty("mountpoint", "/m", "p/fs"));
}

// Only the tool's own reason for a failure tells that the pool is full: a dataset name or
// a mount point that holds the words is not one.
TEST_F(ZfsFixture, OutOfSpaceIsTheReasonNotANameInTheMessage) {
    // output is what the failing "zfs set" prints, and readBack is what "zfs get" says afterwards.
    // With a message that is not about space, rc follows from whether readBack equals mountPoint.
    struct Case {
        const char* name;
        const char* dataset;
        const char* mountPoint;
        const char* output;
        const char* readBack;
        int rc;
    };
    // The last row is the hardest: its message holds ": out of space" inside the quoted dataset
    // name, so looking for the words after a colon is not enough. The reason is what ends the
    // line, here "permission denied".
    const Case cases[] = {
        {"pool full", "p/fs", "/m", "cannot set property for 'p/fs': out of space\n", "/old", 5578},
        {"pool full, short form", "p/fs", "/m", "cannot set property: out of space\n", "/old", 5578},
        {"new mount point not empty", "p/fs", "/r/out of space",
         "cannot mount '/r/out of space': directory is not empty\nproperty may be set but unable to remount "
         "filesystem\n",
         "/r/out of space", 0},
        {"old mount point busy", "p/fs", "/m", "cannot unmount '/data/out of space': Device busy\n", "/data/out of space",
         5433},
        {"dataset named so", "p/out of space", "/m", "cannot set property for 'p/out of space': permission denied\n",
         "/old", 5433},
        {"dataset name ends so", "p/x: out of space", "/m",
         "cannot set property for 'p/x: out of space': permission denied\n", "/old", 5433},
    };
    for (const Case& c : cases) {
        stub_.tool(std::string("zfs set 'mountpoint=") + c.mountPoint + "' '" + c.dataset + "'", c.output, 1);
        property("mountpoint", c.dataset, c.readBack);
        EXPECT_EQ(c.rc, zfs_.setProperty("mountpoint", c.mountPoint, c.dataset)) << c.name;
    }

    // Through the mount: a full pool is told as such, a mount that failed for another
    // reason as a failed mount.
    stub_.tool("zfs mount", "cannot mount 'p/fs': directory is not empty\n", 1);
    // The mount command reports success, but no entry is added to stub_.mounts, so the dataset
    // still counts as not mounted and mountDev fails.
    stub_.tool("mount -F zfs", "");
    pools("p");
    for (const Case& c : cases) {
        // The canned mount failure and the commands built below are for p/fs, so the rows with
        // other dataset names are left out.
        if (std::string(c.dataset) != "p/fs") continue;
        stub_.mounts.clear();
        stub_.tool(std::string("zfs set 'mountpoint=") + c.mountPoint + "' 'p/fs'", c.output, 1);
        property("mountpoint", "p/fs", c.readBack);
        // Both a property that was set (0) and one that was not (5433) end as 5184 here. Only 5578
        // is handed on by mountDev as it is.
        EXPECT_EQ(c.rc == 5578 ? 5578 : 5184, zfs_.mountDev("p/fs", c.mountPoint, "", true)) << c.name;
    }
}

// A mount that failed is tried once more through the same runner, so that the second try
// is recorded, logged and ended by the agent's stop like every other host command.
TEST_F(ZfsFixture, AFailedMountIsRetriedThroughTheRunner) {
    stub_.tool("zfs mount", "cannot mount 'p/fs': mountpoint or dataset is busy\n", 1);
    stub_.tool("mount -F zfs", "cannot mount\n", 1);
    property("mountpoint", "p/fs", "/m");
    // A legacy mount point sends this dataset through "mount -F zfs" instead of "zfs mount", so
    // the loop covers the retry on both paths.
    property("mountpoint", "p/legacy", "legacy");
    for (const char* dataset : {"p/fs", "p/legacy"}) {
        // The record is emptied for each dataset; otherwise the second count would include the
        // tries of the first.
        stub_.commands.clear();
        EXPECT_NE(0, zfs_.mount(dataset, "/m", "")) << dataset;
        // Counts both kinds of mount command, since the retry must show up in the stub's record. A
        // second try that bypassed the runner would leave the count at 1.
        size_t tries = 0;
        for (const std::string& cmd : stub_.commands)
            if (cmd.compare(0, 9, "zfs mount") == 0 || cmd.compare(0, 12, "mount -F zfs") == 0) ++tries;
        EXPECT_EQ(2u, tries) << dataset;
    }
}

// Reads the same label with "name: value" and with "name=value" lines and expects equal results.
// LABEL 1 differs in version and name on purpose: the values must come from the first label, 29
// and kdrvg7.
TEST_F(ZfsFixture, LabelReadingBothForms) {
    const std::string colon =
        "--------------------------------------------\n"
        "LABEL 0\n"
        "--------------------------------------------\n"
        "    version: 29\n"
        "    name: 'kdrvg7'\n"
        "    state: 1\n"
        "    txg: 44\n"
        "    pool_guid: 1234567890123\n"
        "    hostid: 77\n"
        "    hostname: 'host1'\n"
        "    top_guid: 55\n"
        "    guid: 66\n"
        "    vdev_children: 2\n"
        "    vdev_tree:\n"
        "        type: 'disk'\n"
        "        guid: 999\n"
        "        metaslab_array: 30\n"
        "        metaslab_shift: 24\n"
        "        ashift: 9\n"
        "        asize: 1073741824\n"
        "        is_log: 1\n"
        "--------------------------------------------\n"
        "LABEL 1\n"
        "--------------------------------------------\n"
        "    version: 30\n"
        "    name: 'other'\n";
    std::string equals;
    for (size_t from = 0; from < colon.size();) {
        const size_t nl = colon.find('\n', from);
        std::string line = colon.substr(from, nl - from);
        const size_t c = line.find(": ");
        // Rewrites indented lines that hold a value, so "    version: 29" becomes "
        // version=29". The rulers, the LABEL lines and "vdev_tree:" have no colon followed by a
        // blank and stay as they are.
        if (c != std::string::npos && line[0] == ' ') line.replace(c, 2, "=");
        equals += line + "\n";
        // The text ends with a newline, so nl is never npos and from reaches colon.size() after
        // the last line.
        from = nl + 1;
    }
    for (const std::string& out : {colon, equals}) {
        stub_.tool("zdb -l '/dev/rdsk/c2t5d0s0'", out);
        ZpoolLabel l;
        ASSERT_EQ(0, zpool_.getZdbZpoolLabel("/dev/rdsk/c2t5d0s0", l));
        EXPECT_EQ("kdrvg7", l.getPoolName());
        EXPECT_EQ("host1", l.getHostname());
        EXPECT_EQ(29u, l.getVersion());
        EXPECT_EQ(1234567890123u, l.getPoolGuid());
        // Three lines end in "guid" besides pool_guid: top_guid 55, guid 66 and the nested guid
        // 999. The key must match as a whole and at the outer level, while ashift, asize, is_log
        // and the metaslab values are taken from inside vdev_tree.
        EXPECT_EQ(66u, l.getGuid());  // the vdev's guid is not the top-level one
        EXPECT_EQ(2u, l.getVdevChildren());
        EXPECT_EQ(9u, l.getAshift());
        EXPECT_EQ(1073741824u, l.getAsize());
        EXPECT_EQ(1u, l.getIslog());
        EXPECT_EQ(30u, l.getMetaslabArray());
        EXPECT_EQ(24u, l.getMetaslabShift());
    }
    // No label: 0 and nothing filled; callers go by the pool name.
    stub_.tool("zdb -l '/dev/rdsk/c2t5d0s0'", "failed to unpack label 0\n", 1);
    ZpoolLabel none;
    EXPECT_EQ(0, zpool_.getZdbZpoolLabel("/dev/rdsk/c2t5d0s0", none));
    EXPECT_EQ("", none.getPoolName());
}

TEST_F(ZfsFixture, PoolDevicesAndLabelOwnership) {
    // The config table lists the pool, the mirror and the disks in one column. Only the two disks
    // may come back, not "p" or "mirror-0".
    stub_.tool("zpool status 'p'",
               "  pool: p\n state: ONLINE\nconfig:\n\n\tNAME          STATE\n\tp             ONLINE\n"
               "\t  mirror-0    ONLINE\n\t    c2t5d0s0  ONLINE\n\t    c3t1d0s0  ONLINE\n\nerrors: No known data errors\n");
    std::vector<std::string> devs;
    EXPECT_EQ(0, zpool_.fetchPoolPvList("p", devs));
    EXPECT_EQ((std::vector<std::string>{"c2t5d0s0", "c3t1d0s0"}), devs);
    EXPECT_EQ(5444, zpool_.fetchPoolPvList("", devs));

    // fetchDevPoolName reads the name from the device's label and then asks that pool for its
    // devices, using the status stubbed above. c3t1d0s0 is among them, so the label is believed.
    stub_.tool("zdb -l '/dev/dsk/c3t1d0s0'", "    name: 'p'\n");
    std::string pool;
    EXPECT_EQ(0, zpool_.fetchDevPoolName("/dev/dsk/c3t1d0s0", pool));
    EXPECT_EQ("p", pool);
    // This label names the same pool, but the pool does not list the disk, so the call fails with
    // 5445.
    stub_.tool("zdb -l '/dev/dsk/c9t9d0s0'", "    name: 'p'\n");
    EXPECT_EQ(5445, zpool_.fetchDevPoolName("/dev/dsk/c9t9d0s0", pool));
    EXPECT_EQ("p", pool);  // the label's name stays
}

TEST_F(ZfsFixture, PoolCommands) {
    pools("kdrvg1");
    std::string name = "kdrvg1";
    stub_.tool("zpool create", "");
    EXPECT_EQ(0, zpool_.createZpool(name, {"/dev/dsk/c2t5d0s0", "/dev/dsk/c3t1d0s0"}));
    // createZpool changes the name through the reference. Callers have to go on with the changed
    // name, which is also the one in the command.
    EXPECT_EQ("kdrvg1_1700000000000", name);
    EXPECT_EQ((std::vector<std::string>{"zpool create -f -o failmode=continue 'kdrvg1_1700000000000' "
                                        "'/dev/dsk/c2t5d0s0' '/dev/dsk/c3t1d0s0' 2>&1"}),
              stub_.ran("zpool create"));

    // An empty name is turned down before a command is built.
    EXPECT_EQ(5437, zpool_.exportPool(""));
    EXPECT_TRUE(stub_.ran("zpool export").empty());
    stub_.tool("zpool export 'p'", "");
    EXPECT_EQ(0, zpool_.exportPool("p"));
    // After a successful export the pool's mount folder under the root is removed too, with rmdir,
    // which takes nothing but an empty folder.
    EXPECT_EQ((std::vector<std::string>{"rmdir '/p' 2>&1"}), stub_.ran("rmdir"));

    // Only the named devices: -d names a private folder of links to them (a whole disk's
    // slice 0), gone after the import; no devices, nothing run.
    TmpDataDir data;
    std::map<std::string, std::string> linked;
    std::string folder;
    // Looks into the folder while the import command is running, the one moment at which it
    // exists. Returning false leaves other commands to the canned answers.
    stub_.dynamic = [&](const std::string& cmd, std::string& out, int& status) {
        if (cmd.compare(0, 19, "zpool import -f -d ") != 0) return false;
        // The prefix is 19 characters long and the opening quote follows it, so the path starts at
        // 20 and runs to the next quote.
        folder = cmd.substr(20, cmd.find('\'', 20) - 20);
        for (const auto& e : std::filesystem::directory_iterator(folder))
            linked[e.path().filename().string()] = std::filesystem::read_symlink(e.path()).string();
        out.clear();
        status = 0;
        return true;
    };
    // Four entries give three links: the bare c3t1d0s0 gets /dev/dsk/ in front, the whole disk
    // c4t0d0 becomes c4t0d0s0, and the repeated c2t5d0s0 is linked once.
    EXPECT_EQ(0, zpool_.importPool({"/dev/dsk/c2t5d0s0", "c3t1d0s0", "/dev/dsk/c4t0d0", "/dev/dsk/c2t5d0s0"}, "123",
                                   "p_2"));
    EXPECT_EQ((std::vector<std::string>{"zpool import -f -d '" + folder + "' '123' 'p_2' 2>&1"}),
              stub_.ran("zpool import"));
    EXPECT_EQ(0u, folder.find(data.path() + "/zpoolimport."));
    EXPECT_EQ((std::map<std::string, std::string>{{"c2t5d0s0", "/dev/dsk/c2t5d0s0"},
                                                  {"c3t1d0s0", "/dev/dsk/c3t1d0s0"},
                                                  {"c4t0d0s0", "/dev/dsk/c4t0d0s0"}}),
              linked);
    EXPECT_FALSE(std::filesystem::exists(folder));
    // The callback answers every import with success, so it has to go before the canned failure
    // below can take effect.
    stub_.dynamic = nullptr;
    stub_.tool("zpool import", "cannot import '123': no such pool available\n", 1);
    EXPECT_EQ(5441, zpool_.importPool({"c3t1d0s0"}, "123", "p_2"));
    // An empty device list returns the same 5441 as a failed import, so the return code can't show
    // that nothing ran. The number of commands before and after does.
    const size_t ran = stub_.ran("zpool import").size();
    EXPECT_EQ(5441, zpool_.importPool({}, "123", "p_2"));
    EXPECT_EQ(ran, stub_.ran("zpool import").size());

    // The sizes are read from the Total line, where each group of four starts with a block count.
    // 1.50M gives 3072 blocks allocated and 3.00M gives 6144 referenced.
    stub_.tool("zpool status -D 'p'", " Total    1.5K   1.50M   1.50M   1.50M    2.5K   3.00M   3.00M   3.00M\n");
    uint64_t allocated = 0;
    uint64_t referenced = 0;
    EXPECT_EQ(0, zpool_.getZpoolDedupDataSize("p", allocated, referenced));
    EXPECT_EQ(3072u, allocated);
    EXPECT_EQ(6144u, referenced);
    // The line stops within the first group, so the referenced size is missing and the call fails
    // with 5568.
    stub_.tool("zpool status -D 'p'", " Total    1.5K   1.50M\n");
    EXPECT_EQ(5568, zpool_.getZpoolDedupDataSize("p", allocated, referenced));
}

TEST_F(ZfsFixture, PoolListsAndStates) {
    stub_.tool("zpool status", "  pool: a\n state: ONLINE\n  pool: b\n state: DEGRADED\n");
    std::vector<std::string> names;
    EXPECT_EQ(0, zpool_.getZpoolList(names));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names);
    std::map<std::string, std::string> states;
    EXPECT_EQ(0, zpool_.getZpoolList(states));
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "ONLINE"}, {"b", "DEGRADED"}}), states);

    // zpool status that fails is no list of pools, empty or not.
    stub_.tool("zpool status", "  pool: a\n", 1);
    names.clear();
    states.clear();
    EXPECT_EQ(Zpool::STATUS_FAILED, zpool_.getZpoolList(names));
    EXPECT_EQ(Zpool::STATUS_FAILED, zpool_.getZpoolList(states));

    // No ZFS: nothing runs and the lists stay as they were.
    struct NoZfs : Zfs {
        bool zfsAvailable() override { return false; }
    } none;
    Zfs::install(&none);
    stub_.commands.clear();
    names.clear();
    EXPECT_EQ(0, zpool_.getZpoolList(names));
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(stub_.commands.empty());
    // none is a local object, so the fixture's Zfs is put back before none goes out of scope. The
    // other tests with a Zfs of their own do the same.
    Zfs::install(&zfs_);
}

// A pool name may hold colons; the state word never does.
TEST_F(ZfsFixture, PoolStatesOfNamesWithColons) {
    struct Case {
        const char* status;
        std::map<std::string, std::string> states;
    };
    // The name is the whole rest of the line after "pool: ". Splitting at each colon would turn
    // "db:1" into "db" and lose the end of "x:".
    const Case cases[] = {
        {"  pool: db:1\n state: ONLINE\n", {{"db:1", "ONLINE"}}},
        {"  pool: a:b:c_1700000000000\n state: DEGRADED\n  pool: p\n state: ONLINE\n",
         {{"a:b:c_1700000000000", "DEGRADED"}, {"p", "ONLINE"}}},
        {"  pool: x:\n state: ONLINE\n", {{"x:", "ONLINE"}}},
    };
    for (const Case& c : cases) {
        stub_.tool("zpool status", c.status);
        std::map<std::string, std::string> states;
        EXPECT_EQ(0, zpool_.getZpoolList(states)) << c.status;
        EXPECT_EQ(c.states, states) << c.status;
    }
}

TEST_F(ZfsFixture, BringPoolOnlineRepairsOnlyThatPool) {
    LogCapture log(KELDORA_TRACE);
    // The dot in a.b must be matched as a dot, for as a pattern it would also take in the faults
    // of axb. One of the lines for a.b has its resource in double quotes.
    stub_.tool("fmadm faulty",
               "--------------- ------------------------------------  -------------- ---------\n"
               "    FMRI : zfs://pool_name=a.b/vdev=11\n"
               "    FMRI : zfs://pool_name=axb/vdev=12\n"
               "    FMRI : \"zfs://pool_name=a.b\"\n"
               "FRU   : x\n"
               "    Name : zfs://pool_name=axb/vdev=13\n");
    stub_.tool("fmadm repaired", "");
    stub_.tool("zpool clear", "");
    stub_.tool("zpool status 'a.b'", "  pool: a.b\n state: ONLINE\n");
    EXPECT_EQ(0, zpool_.bringPoolOnline("a.b"));
    // Each fault of a.b is repaired by its own command. The double quotes from the listing stay
    // part of the argument, inside the single quotes of the shell.
    EXPECT_EQ((std::vector<std::string>{"fmadm repaired 'zfs://pool_name=a.b/vdev=11'",
                                        "fmadm repaired '\"zfs://pool_name=a.b\"'"}),
              stub_.ran("fmadm repaired"));
    EXPECT_EQ((std::vector<std::string>{"zpool clear 'a.b'"}), stub_.ran("zpool clear"));

    // The commands succeed as before, but the pool's state afterwards decides: anything but
    // success is returned for a pool that stays DEGRADED.
    stub_.tool("zpool status 'a.b'", "  pool: a.b\n state: DEGRADED\n");
    EXPECT_EQ(1, zpool_.bringPoolOnline("a.b"));
}

TEST_F(ZfsFixture, AvailabilityIsProbedOnce) {
    // A new object that has not been asked yet.
    Zfs fresh;
    Zfs::install(&fresh);
    // With no answer for "zfs -?" the first probe fails and "zfs help" is tried. Both must fail
    // before ZFS counts as absent.
    stub_.tools.erase("zfs -?");
    stub_.commands.clear();
    EXPECT_FALSE(fresh.zfsAvailable());
    EXPECT_EQ((std::vector<std::string>{"zfs -? 2>&1", "zfs help 2>&1"}), stub_.commands);
    stub_.tool("zfs -?", "");
    // The tool would answer now, but the earlier no is kept. calcPoolName goes by it too and gives
    // an empty name, and the record stays at two commands.
    EXPECT_FALSE(fresh.zfsAvailable());
    EXPECT_EQ("", fresh.calcPoolName("kdrvg1/fs"));
    EXPECT_EQ(2u, stub_.commands.size());
    Zfs::install(&zfs_);
}

// A probe that could not even be started (no process to be had) tells nothing about ZFS:
// the next call asks again, and the host's pools are known from then on.
TEST_F(ZfsFixture, AProbeThatCouldNotStartIsAskedAgain) {
    Zfs fresh;
    Zfs::install(&fresh);
    // Commands listed here can't be started at all, which is different from starting and failing.
    stub_.unstartable = {"zfs -?", "zfs help"};
    EXPECT_FALSE(fresh.zfsAvailable());
    // One real no is not enough: as long as the other probe could not start, the question stays
    // open and nothing is kept.
    stub_.unstartable = {"zfs help"};
    stub_.tools.erase("zfs -?");
    EXPECT_FALSE(fresh.zfsAvailable()) << "the first probe answered no, the second could not start";
    stub_.tool("zfs -?", "");
    EXPECT_TRUE(fresh.zfsAvailable());
    EXPECT_EQ("kdrvg1", fresh.calcPoolName("kdrvg1/fs"));
    // Taken after the first yes, so that the following call can be shown to run no further probe.
    const size_t probes = stub_.ran("zfs -?").size();
    EXPECT_TRUE(fresh.zfsAvailable());
    EXPECT_EQ(probes, stub_.ran("zfs -?").size()) << "a real answer is kept";
    Zfs::install(&zfs_);
}

// A second caller while the first one's probe runs gets the probe's answer, not the
// "not available" of a probe that has not answered yet.
TEST_F(ZfsFixture, AvailabilityAskedDuringTheProbeWaitsForIt) {
    Zfs fresh;
    Zfs::install(&fresh);
    std::promise<void> probing;
    stub_.dynamic = [&](const std::string& cmd, std::string& output, int& exitStatus) {
        if (cmd.compare(0, 6, "zfs -?") != 0) return false;
        // A promise can be fulfilled once, and a second set_value would throw, so a second probe
        // could not pass unnoticed.
        probing.set_value();
        // Keeps the probe open long enough for the main thread to ask in the meantime.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        output.clear();
        exitStatus = 0;
        return true;
    };
    std::thread first([&] { EXPECT_TRUE(fresh.zfsAvailable()); });
    // Without this wait the main thread might ask first and run the probe itself, and the overlap
    // would not be tested.
    probing.get_future().wait();
    const bool second = fresh.zfsAvailable();
    // The thread may still be inside the callback, which uses locals of this test, so it is joined
    // before the callback is removed and before anything is checked.
    first.join();
    stub_.dynamic = nullptr;
    Zfs::install(&zfs_);
    EXPECT_TRUE(second);
    EXPECT_EQ(1u, stub_.ran("zfs -?").size());
}

TEST_F(ZfsFixture, NamesOfZfsDevices) {
    EXPECT_EQ("kdrvg1", zfs_.calcPoolName("kdrvg1/fs"));
    EXPECT_EQ("", zfs_.calcPoolName("/dev/dsk/c0t0d0s0"));
    struct Case {
        const char* device;
        int rc;
        const char* pool;
        const char* subset;
    };
    // Device paths under /dev/zvol/dsk/ and plain dataset names are split at the first slash after
    // the pool. An empty or malformed name gives 5434. A disk path is no error but no dataset
    // either: it returns 0.
    const Case cases[] = {
        {"/dev/zvol/dsk/kdrvg1/a/b", 0, "kdrvg1", "a/b"},
        {"kdrvg1", 0, "kdrvg1", ""},
        {"kdrvg1/fs/x", 0, "kdrvg1", "fs/x"},
        {"/dev/zvol/x", 5434, "-", "-"},
        {"", 5434, "-", "-"},
        {"/dev/dsk/c1t0d0s0", 0, "-", "-"},
    };
    for (const Case& c : cases) {
        // The dashes show whether the outputs were written. They must survive both the 5434 cases
        // and the disk path, so a caller can't tell from a 0 alone that it got a pool.
        std::string pool = "-";
        std::string subset = "-";
        EXPECT_EQ(c.rc, zfs_.getSubsetPath(c.device, pool, subset)) << c.device;
        EXPECT_EQ(c.pool, pool) << c.device;
        EXPECT_EQ(c.subset, subset) << c.device;
    }
    // A foreign pool is looked for twice, one of ours five times.
    pools("tank2");
    for (const auto& c : std::vector<std::pair<std::string, size_t>>{{"tank", 2}, {"kdrvg7", 5}}) {
        stub_.commands.clear();
        std::string pool;
        EXPECT_FALSE(zfs_.isZfsPool(c.first + "/fs", pool));
        EXPECT_EQ(c.second, stub_.ran("zpool status").size()) << c.first;
    }
    std::string pool;
    EXPECT_TRUE(zfs_.isZfsPool("tank2/fs", pool));
    EXPECT_EQ("tank2", pool);
}

TEST_F(ZfsFixture, ZvolCommands) {
    stub_.tool("zfs create", "");
    // The volume is created, but waiting for its device fails. The settle command is tried five
    // times before zvolCreate gives up with 5430.
    stub_.tool("udevadm settle", "", 1);
    EXPECT_EQ(5430, zfs_.zvolCreate("p", "v", "20G"));
    EXPECT_EQ((std::vector<std::string>{"zfs create -V '20G' 'p/v' 2>&1"}), stub_.ran("zfs create"));
    EXPECT_EQ(5u, stub_.ran("udevadm").size());
    stub_.tool("zfs set volsize='20G' 'p/v'", "");
    // The device path is turned back into the dataset name: /dev/zvol/dsk/p/v becomes 'p/v' in the
    // command.
    EXPECT_EQ(0, zfs_.extendZvol("p", "/dev/zvol/dsk/p/v", "20G"));
    // The path exists already, so the wait succeeds although the settle command is still stubbed
    // to fail.
    EXPECT_EQ(0, zfs_.zfsWaitForDeviceSymlink(tmp_.path()));
}

// --- mounting

TEST_F(ZfsFixture, MountDevCases) {
    stub_.tool("zfs set", "");
    stub_.tool("zfs mount", "");
    stub_.tool("mount -F zfs", "");
    stub_.tool("umount", "");
    // The mountpoint property reads "/m" once set; the table shows `current` throughout.
    struct Case {
        const char* name;
        // Where the stub says the dataset is mounted; an empty text means it isn't mounted.
        const char* current;
        const char* value;
        const char* source;
        bool override;
        const char* pools;
        int rc;
        std::vector<std::string> commands;  // zfs set, zfs mount, mount, umount
    };
    const std::vector<std::string> moved = {"zfs set 'mountpoint=/m' 'p/fs' 2>&1", "zfs mount 'p/fs' 2>&1"};
    // A dataset mounted elsewhere stays there if its mount point is inherited or default, unless
    // override is set; a local one is moved. After a move it must be listed as mounted: "local
    // moves" and "not mounted after the mount" run the same commands, but the empty entry gives
    // 5184. Legacy datasets are unmounted and mounted anew at /m.
    const std::vector<Case> cases = {
        {"already there", "/m", "/m", "local", false, "p", 0, {}},
        {"inherited stays", "/p/fs", "/m", "inherited from p", false, "p", 0, {}},
        {"default stays", "/p/fs", "/m", "default", false, "p", 0, {}},
        {"override moves", "/p/fs", "/m", "inherited from p", true, "p", 0, moved},
        {"local moves", "/m2", "/m", "local", false, "p", 0, moved},
        {"not mounted after the mount", "", "/m", "local", false, "p", 5184, moved},
        {"legacy elsewhere", "/old", "legacy", "local", false, "p", 0,
         {"umount 'p/fs' 2>&1", "mount -F zfs  -o 'ro' 'p/fs' '/m' 2>&1"}},
        {"absent pool", "", "/m", "local", false, "other", 5184, {}},
    };
    for (const Case& c : cases) {
        stub_.commands.clear();
        stub_.mounts.clear();
        if (*c.current) stub_.mounted("p/fs", c.current);
        pools(c.pools);
        property("mountpoint", "p/fs", c.value, c.source);
        EXPECT_EQ(c.rc, zfs_.mountDev("p/fs", "/m", "ro", c.override)) << c.name;
        // Keeps the commands that change something and leaves out the queries, whose number
        // depends on retries.
        std::vector<std::string> run;
        for (const std::string& cmd : stub_.commands)
            if (cmd.compare(0, 7, "zfs set") == 0 || cmd.compare(0, 9, "zfs mount") == 0 ||
                cmd.compare(0, 5, "mount") == 0 || cmd.compare(0, 6, "umount") == 0)
                run.push_back(cmd);
        EXPECT_EQ(c.commands, run) << c.name;
    }
    // The missing pool was looked for six times, with the pauses time-scaled.
    EXPECT_EQ(6u, stub_.ran("zpool status").size());

    EXPECT_EQ(5184, zfs_.mountDev("/dev/dsk/c1t0d0s0", "/m", "", false));
    stub_.mounts.clear();
    pools("p");
    // The dataset is unmounted and its mount point is not /m, so mountDev has to set the property
    // and meets the full pool there.
    property("mountpoint", "p/fs", "/x", "local");
    stub_.tool("zfs set 'mountpoint=/m' 'p/fs'", "cannot set property for 'p/fs': out of space\n", 1);
    EXPECT_EQ(5578, zfs_.mountDev("p/fs", "/m", "", false));
}

TEST_F(ZfsFixture, UmountFsTakesDescendantsFirst) {
    // pq/x begins with the same letter as p but is not below it, and the ufs line is no dataset.
    // Neither may be unmounted along with p.
    zfs_.table = tmp_.write("mnttab",
                            "p\t/p\tzfs\trw\t0\n"
                            "p/a\t/p/a\tzfs\trw\t0\n"
                            "p/a/b\t/p/a/b\tzfs\trw\t0\n"
                            "pq/x\t/pq/x\tzfs\trw\t0\n"
                            "p/c\t/p/c\tzfs\trw\t0\n"
                            "/dev/dsk/c1t0d0s0\t/u\tufs\trw\t0\n");
    for (const char* ds : {"p", "p/a", "p/a/b", "p/c", "pq/x"}) {
        stub_.mounted(ds, std::string("/") + ds);
        property("mountpoint", ds, std::string("/") + ds, "default");
    }
    stub_.tool("zpool status 'p'", "  pool: p\n state: ONLINE\n");
    stub_.tool("zfs umount -f", "");
    EXPECT_EQ(0, zfs_.umountFS("p", true));
    // Each dataset goes before the one that holds it: p/a/b before p/a, and p at the very end.
    EXPECT_EQ((std::vector<std::string>{"zfs umount -f 'p/c' 2>&1", "zfs umount -f 'p/a/b' 2>&1",
                                        "zfs umount -f 'p/a' 2>&1", "zfs umount -f 'p' 2>&1"}),
              stub_.ran("zfs umount"));
    EXPECT_TRUE(stub_.ran("fmadm").empty());

    // Mount points that do not follow the names: the one mounted below another goes first.
    zfs_.table = tmp_.write("mnttab2",
                            "q\t/q\tzfs\trw\t0\n"
                            "q/b\t/x\tzfs\trw\t0\n"
                            "q/z\t/a\tzfs\trw\t0\n"
                            "q/a\t/x/sub\tzfs\trw\t0\n");
    for (const char* ds : {"q", "q/a", "q/b", "q/z"}) stub_.mounted(ds, std::string("/") + ds);
    stub_.commands.clear();
    EXPECT_EQ(0, zfs_.umountFS("q", true));
    EXPECT_EQ((std::vector<std::string>{"zfs umount -f 'q/a' 2>&1", "zfs umount -f 'q/b' 2>&1",
                                        "zfs umount -f 'q/z' 2>&1", "zfs umount -f 'q' 2>&1"}),
              stub_.ran("zfs umount"));

    // A forced unmount falls back on the system's umount.
    stub_.commands.clear();
    // The tool's own forced unmount fails from here on, so a success can only come from the plain
    // umount.
    stub_.tool("zfs umount -f", "busy\n", 1);
    stub_.tool("umount -f", "");
    EXPECT_EQ(0, zfs_.umount("p/c", "", true));
    // The record is searched by the start of the command, so the failed "zfs umount" is not among
    // these.
    EXPECT_EQ((std::vector<std::string>{"umount -f 'p/c' 2>&1"}), stub_.ran("umount"));
    EXPECT_EQ(5386, zfs_.umount("p/c", "", false));

    stub_.commands.clear();
    // A path is not a dataset name and fails with 5386, while unmounting something that is not
    // mounted succeeds. Both are decided without running a command.
    EXPECT_EQ(5386, zfs_.umountFS("/p", true));
    EXPECT_EQ(0, zfs_.umount("not/mounted", "", true));
    EXPECT_TRUE(stub_.commands.empty());
}

// A dataset name with quotes, blanks and ";" reaches the tool as one argument.
TEST(ZfsQuoting, HostileDatasetNameIsOneArgument) {
    TempDir tmp;
    const std::string argsFile = tmp.file("args");
    std::ofstream(tmp.file("zfs")) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << argsFile
                                   << "'\nprintf 'x\\tmountpoint\\t/m\\tlocal\\n'\n";
    ::chmod(tmp.file("zfs").c_str(), 0755);
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string savedPath = ::getenv("PATH");
    ::setenv("PATH", (tmp.path() + ":" + savedPath).c_str(), 1);
    Zfs zfs;
    Zpool zpool;
    Zpool::install(&zpool);
    // Unquoted, the blank and ";" would split the command and $(id) would be run. The single quote
    // is the hard part, since it would end a plain single-quoted argument.
    const std::string name = "p/a b;'c\"$(id)";
    ZfsProperty p;
    EXPECT_EQ(0, zfs.getProperty("mountpoint", name, p));
    Zpool::install(nullptr);
    ::setenv("PATH", savedPath.c_str(), 1);
    // Four arguments in all: get, -H, the property and the name, which arrives unchanged.
    EXPECT_EQ("4\nget\n-H\nmountpoint\n" + name + "\n", TempDir::read(argsFile));
    EXPECT_EQ("/m", p.value);
}
