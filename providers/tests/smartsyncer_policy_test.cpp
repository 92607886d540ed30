// The copy syncer's policy decisions: catalogue index, full index, index file name,
// volume-mapping file and failure texts.

#include <unistd.h>

#include <gtest/gtest.h>

#include "providers/tests/SyncerTestSupport.h"

using namespace syncer_test;

namespace {

// One row of options and the expected answer. Options are written as name#value and joined with
// "|"; job holds the job's own string and apps one string per application. maxSize is what the
// size variable must hold after the call, also when the catalogue is disabled.
struct CatalogueCase {
    const char* job;
    std::vector<std::string> apps;
    bool enabled;
    int64_t maxSize;
};

TEST(CataloguePolicyTest, TheCatalogueIndexNeedsExactlyOneYes) {
    // A single yes in any letter case enables the index, while two of them, in separate strings or
    // in one comma list, do not. The size is read leniently: " 12MB" gives 12, but "lots" and a
    // number too large for 64 bits give -1, the same as no size at all. A single global "FALSE" in
    // the job overrides the application's yes, whereas "false,false" does not count as one.
    const CatalogueCase cases[] = {
        {"", {"enablecatalog#TRUE"}, true, -1},
        {"", {"enablecatalog#true|maxindexfilesize#10"}, true, 10},
        {"", {"enablecatalog#true|maxindexfilesize#0"}, true, 0},
        {"", {"enablecatalog#true|maxindexfilesize#lots"}, true, -1},
        {"", {"enablecatalog#true|maxindexfilesize#99999999999999999999"}, true, -1},
        {"", {"enablecatalog#true|maxindexfilesize# 12MB"}, true, 12},
        {"", {"enablecatalog#true", "enablecatalog#true"}, false, 0},
        {"", {"enablecatalog#false"}, false, 0},
        {"", {"enablecatalog#true,true"}, false, 0},
        {"enablecatalog#true", {}, true, -1},
        {"enableglobalcatalog#FALSE", {"enablecatalog#true"}, false, 0},
        {"enableglobalcatalog#false,false", {"enablecatalog#true"}, true, -1},
    };
    for (const CatalogueCase& c : cases) {
        SCOPED_TRACE(std::string(c.job) + " " + (c.apps.empty() ? "" : c.apps.front()));
        TestSyncer s(volumeSet("v", {}), c.job, c.apps);
        // Reset for each row, so that a size left by the row before cannot satisfy the check.
        int64_t size = 0;
        EXPECT_EQ(c.enabled, s.isCatalogEnabled(size));
        EXPECT_EQ(c.maxSize, size);
    }
    EXPECT_TRUE(TestSyncer(volumeSet("v", {}), "", {"fullindexscan#True"}).forceFullIndex());
    // The full index follows the same rule: two equal answers count as none.
    EXPECT_FALSE(TestSyncer(volumeSet("v", {}), "", {"fullindexscan#true", "fullindexscan#true"}).forceFullIndex());
}

TEST(CataloguePolicyTest, TheIndexFileIsNamedByTheSetsPlaceInTheStagingRecords) {
    EngineRig rig;
    StubJobSession session("J7");
    // Declared after the session it points to, so it is destroyed first. The session's id "J7"
    // becomes the folder name in the paths below.
    JobSession::Registration bound(&session);
    // "me" is the third record, so its zero-based position gives index2. In the next check no
    // record matches, and the number is 1, which equals the count of records.
    EXPECT_EQ(rig.tmpData() + "/J7/index2.txt.gz",
              TestSyncer(volumeSet("me", {details("a"), details("b"), details("me")}), "", {}).getCatalogIndexFilename());
    EXPECT_EQ(rig.tmpData() + "/J7/index1.txt.gz",
              TestSyncer(volumeSet("me", {details("a")}), "", {}).getCatalogIndexFilename());
    // Nothing in this test creates the folder, so asking for the file name must have done it.
    EXPECT_TRUE(std::filesystem::is_directory(rig.tmpData() + "/J7"));
    EXPECT_EQ("", TestSyncer(std::shared_ptr<VolumeSet>(), "", {}).getCatalogIndexFilename());
}

// All four parameters are strings, so swapped arguments still compile: the order is junction,
// relative path, mount point, export.
NASVolumeMap nasMap(const std::string& junction, const std::string& relative, const std::string& mount,
                    const std::string& exportPath) {
    NASVolumeMap m;
    m.setJunctionPath(junction);
    m.setRelativePath(relative);
    m.setMntpt(mount);
    m.setExportPath(exportPath);
    return m;
}

// Members are built in declaration order, and that order matters: rig_ redirects the
// temporary-data folder first, bound_ needs the address of session_, and syncer_ comes last. The
// "J1" folder is not created here, because one test relies on its absence.
class VolumeMapTest : public ::testing::Test {
protected:
    VolumeMapTest() : session_("J1"), bound_(&session_), syncer_(volumeSet("v", {}), "", {}) {
        // Points the marker check into the rig's folder, so that a marker on the host cannot
        // change the results.
        SmartVolumeSyncer::setClearVolmapMarkerForTests(rig_.root() + "/marker");
    }
    // The marker path is static and outlives the fixture. Without this call it would still name a
    // file in the folder that rig_ removes right afterwards.
    ~VolumeMapTest() override { SmartVolumeSyncer::setClearVolmapMarkerForTests(""); }
    std::string written() const { return readFile(rig_.tmpData() + "/J1/volmap.txt"); }

    EngineRig rig_;
    StubJobSession session_;
    JobSession::Registration bound_;
    TestSyncer syncer_;
};

TEST_F(VolumeMapTest, MissingRelativePathsAreDerivedFromTheShortestJunction) {
    // writeVolumeMapping does not create the job's folder and fails without it.
    std::filesystem::create_directories(rig_.tmpData() + "/J1");
    // The base is "/vol/a", which becomes "/". The others lose that prefix: "/vol/a/b" turns into
    // "/b" and "/vol/a/c/d" into "/c/d". The entry that already has "/kept" is written unchanged.
    syncer_.nasMaps = {nasMap("/vol/a/b", "", "/mnt/b", "srv:/b"), nasMap("/vol/a", "", "/mnt/a", "srv:/a"),
                       nasMap("/vol/a/c/d", "", "/mnt/\td", "srv:/d\\x\ny"), nasMap("/other", "/kept", "/mnt/o", "o")};
    std::string path;
    ASSERT_TRUE(syncer_.writeVolumeMapping(path));
    EXPECT_EQ(rig_.tmpData() + "/J1/volmap.txt", path);
    // Lines keep the order of the maps. A tab separates fields and a line break ends a record, so
    // both are escaped inside a value, and so is the backslash, to keep the escapes unambiguous.
    EXPECT_EQ("/b\t/mnt/b\tsrv:/b\n"
              "/\t/mnt/a\tsrv:/a\n"
              "/c/d\t/mnt/\\td\tsrv:/d\\\\x\\ny\n"
              "/kept\t/mnt/o\to\n",
              written());
}

TEST_F(VolumeMapTest, OnlyMapsUnderTheShortestJunctionAreDerived) {
    std::filesystem::create_directories(rig_.tmpData() + "/J1");
    // The engine reads an empty relative path as the root, and the first line for a path wins.
    struct Case {
        std::vector<NASVolumeMap> maps;
        const char* written;
    } cases[] = {
        // A sibling whose name merely begins with the base's is no folder of it.
        {{nasMap("/vol/proj", "", "/mnt/p", "e"), nasMap("/vol/proj2", "", "/mnt/p2", "e2"),
          nasMap("/vol/proj/sub", "", "/mnt/s", "es")},
         "/\t/mnt/p\te\n/sub\t/mnt/s\tes\n"},
        // One that cannot be placed never takes the root from the base, in any order.
        {{nasMap("/vol/proj2", "", "/mnt/p2", "e2"), nasMap("/vol/proj", "", "/mnt/p", "e")}, "/\t/mnt/p\te\n"},
        {{nasMap("/vol/proj2/x", "/given", "/mnt/x", "ex"), nasMap("/vol/proj", "", "/mnt/p", "e")},
         "/given\t/mnt/x\tex\n/\t/mnt/p\te\n"},
        // A base that ends in a slash still gives every remainder its leading one.
        {{nasMap("/", "", "/mnt/r", "er"), nasMap("/vol/a", "", "/mnt/a", "ea")}, "/\t/mnt/r\ter\n/vol/a\t/mnt/a\tea\n"},
    };
    // A map that cannot be placed is left out while the call still succeeds: the first case has
    // three maps but two lines. Comparing the whole file also shows that each call replaces the
    // previous content.
    for (const Case& c : cases) {
        syncer_.nasMaps = c.maps;
        std::string path;
        ASSERT_TRUE(syncer_.writeVolumeMapping(path));
        EXPECT_EQ(c.written, written());
    }
}

TEST_F(VolumeMapTest, GivenRelativePathsStayUnlessARootOwnedMarkerClearsThem) {
    std::filesystem::create_directories(rig_.tmpData() + "/J1");
    syncer_.nasMaps = {nasMap("/vol/a/b", "/given", "/mnt/b", "e")};
    std::string path;
    ASSERT_TRUE(syncer_.writeVolumeMapping(path));
    EXPECT_EQ("/given\t/mnt/b\te\n", written());
    // An empty file is enough. It belongs to the user running the test, so only a run as root
    // clears "/given"; the lone junction is then its own base and becomes "/".
    std::ofstream(rig_.root() + "/marker") << "";
    ASSERT_TRUE(syncer_.writeVolumeMapping(path));
    EXPECT_EQ((::geteuid() == 0 ? "/\t/mnt/b\te\n" : "/given\t/mnt/b\te\n"), written());
    std::filesystem::remove(rig_.root() + "/marker");
    // A directory at the marker's path does not count, even when root owns it, so the given path
    // is back.
    std::filesystem::create_directory(rig_.root() + "/marker");
    ASSERT_TRUE(syncer_.writeVolumeMapping(path));
    EXPECT_EQ("/given\t/mnt/b\te\n", written());
}

TEST_F(VolumeMapTest, NoMapsOrNoFolderGiveBogus) {
    // The starting value "x" shows that a failed call still overwrites the path.
    std::string path = "x";
    EXPECT_FALSE(syncer_.writeVolumeMapping(path));
    EXPECT_EQ("bogus", path);
    syncer_.nasMaps = {nasMap("/vol/a", "", "/mnt/a", "e")};
    EXPECT_FALSE(syncer_.writeVolumeMapping(path));  // the job's folder does not exist
    EXPECT_EQ("bogus", path);
}

TEST_F(VolumeMapTest, ABlockDeviceRunPassesTheMapAndTheOnboarding) {
    StagingVolumeDetails d = details("v");
    d.setNewNasSnapshot(true);
    TestSyncer s(volumeSet("v", {d}), "", {});
    s.nasMaps = {nasMap("/vol/a", "", "/mnt/a", "e")};
    s.setIsBdd(true);
    s.setOnBoardTimeOut(600);
    std::filesystem::create_directories(rig_.tmpData() + "/J1");
    EXPECT_EQ(0, s.syncFilesets());
    const std::vector<std::string> args = rig_.argv();
    // Compares everything from --bdd onwards, including the order, and ignores earlier arguments.
    // If --bdd is missing, find returns the end and the tail is empty, so the check fails without
    // reading past the list.
    const std::vector<std::string> tail(std::find(args.begin(), args.end(), "--bdd"), args.end());
    EXPECT_EQ((std::vector<std::string>{"--bdd", "--onboard=600", "--reset-onboard", "--volume-map",
                                        rig_.tmpData() + "/J1/volmap.txt", "--ntfs-compression-threshold", "50"}),
              tail);
}

TEST(FailureTextTest, OnlyALostSnapshotDeviceGetsAText) {
    // A local subclass is used because snapshotDevice_ is not reachable from the test itself.
    struct SnapSyncer : TestSyncer {
        using TestSyncer::TestSyncer;
        void device(const std::string& d) { snapshotDevice_ = d; }
    } s(volumeSet("v", {}), "", {});
    // Code 35 without a device and code 20 with one both give no text, so the device and a
    // matching code are needed together. These checks come before any text is set, so they hold
    // whether or not a call clears an earlier one.
    s.setFailureMsg(35);
    EXPECT_EQ("", s.getErrorMsg());
    s.device("/dev/snap0");
    s.setFailureMsg(20);
    EXPECT_EQ("", s.getErrorMsg());
    s.setFailureMsg(35);
    EXPECT_EQ("The LVM Snapshot device /dev/snap0 got deleted during data copy. Increase the snapshot reserve space on "
              "production volumegroup.",
              s.getErrorMsg());
    // The same syncer is used again, so the new text must replace the one set for 35.
    s.setFailureMsg(52);
    EXPECT_EQ("The LVM Snapshot device /dev/snap0 became Invalid during data copy. It might have ran out-of-space "
              "because of large I/O activity on the protected volume/application during zadozirad. Increase the "
              "snapshot reserve space on production volumegroup.",
              s.getErrorMsg());
}

}  // namespace
