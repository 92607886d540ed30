// The disk-group metadata folders under the touch folder and the duplicate datafile
// copies of a mounted image: what is removed, what stays, and that nothing is followed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "providers/oracle/restore/OracleDuplicateDatafiles.h"
#include "providers/oracle/restore/tests/RestoreTestSupport.h"

using namespace oracle_restore;
using restore_test::exists;
using restore_test::InstallDir;
using unix_test::LogCapture;
using unix_test::TempDir;
namespace fs = std::filesystem;

TEST(MetadataCleanup, EmptiesTheUpperCaseFolderAndRemovesItOnRequest)
{
    InstallDir install;
    TempDir elsewhere;
    const std::string target = elsewhere.write("target", "keep");
    install.put("touch/DATA/a.xml", "a");
    install.put("touch/DATA/b", "b");
    fs::create_directory(install.touch() + "/DATA/emptydir");
    ASSERT_EQ(0, ::symlink(target.c_str(), (install.touch() + "/DATA/link").c_str()));

    cleanupMetaData("data", false);
    EXPECT_TRUE(fs::is_directory(install.touch() + "/DATA"));
    EXPECT_TRUE(fs::is_empty(install.touch() + "/DATA"));
    EXPECT_EQ("keep", TempDir::read(target)) << "the link went, not its target";

    install.put("touch/DATA/c", "c");
    cleanupMetaData("Data", true);
    EXPECT_FALSE(exists(install.touch() + "/DATA"));
    EXPECT_TRUE(exists(install.touch()));
}

TEST(MetadataCleanup, StopsAtAFolderWithEntries)
{
    InstallDir install;
    install.put("touch/DATA/sub/inner", "i");
    LogCapture log(KELDORA_WARN);
    cleanupMetaData("DATA", true);
    EXPECT_TRUE(log.has("cleanupMetaData exception while delete file")) << log.text();
    EXPECT_TRUE(exists(install.touch() + "/DATA/sub/inner"));
    EXPECT_TRUE(exists(install.touch() + "/DATA"));
}

TEST(MetadataCleanup, RemovesNothingElsewhere)
{
    InstallDir install;
    TempDir elsewhere;
    elsewhere.write("f", "keep");
    install.put("victim/f", "keep");
    install.put("touch/PLAIN", "a file, not a folder");
    ASSERT_EQ(0, ::symlink(elsewhere.path().c_str(), (install.touch() + "/LINKED").c_str()));

    const struct {
        const char* name;
        bool warns;
    } cases[] = {{"", false}, {"MISSING", false}, {"plain", true}, {"linked", true},
                 {"../victim", true}, {"..", true}, {".", true}, {"a/b", true}};
    for (const auto& c : cases) {
        LogCapture log(KELDORA_WARN);
        cleanupMetaData(c.name, true);
        EXPECT_EQ(c.warns, !log.text().empty()) << c.name << ": " << log.text();
    }
    EXPECT_EQ("keep", TempDir::read(elsewhere.file("f")));
    EXPECT_EQ("keep", TempDir::read(install.file("victim/f")));
    EXPECT_TRUE(exists(install.touch() + "/PLAIN"));
    EXPECT_TRUE(exists(install.touch() + "/LINKED"));
}

TEST(DatafileOrder, ByCopyKeyThenTime)
{
    const datafilecompare less;
    const struct {
        std::pair<std::string, long> a, b;
        bool aFirst, bFirst;
    } cases[] = {
        {{"/d/data_X_aaa", 200}, {"/d/data_X_bbb", 100}, false, true},
        {{"/d/data_X_zzz", 100}, {"/d/data_X_aaa", 200}, true, false},
        {{"/d/data_A_zzz", 900}, {"/d/data_B_aaa", 100}, true, false},
        {{"/d/data_X_1", 100}, {"/d/data_X_2", 100}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.aFirst, less(c.a, c.b)) << c.a.first << " " << c.b.first;
        EXPECT_EQ(c.bFirst, less(c.b, c.a)) << c.a.first << " " << c.b.first;
    }
    EXPECT_EQ("/d/data_D-PROD_FNO-4", datafileCopyKey("/d/data_D-PROD_FNO-4_aaa"));
    EXPECT_EQ("/nounderscore", datafileCopyKey("/nounderscore"));
}

TEST(DuplicateDatafiles, KeepsTheNewestCopyOfEachDatafile)
{
    TempDir mnt;
    const std::string dir = mnt.path() + "/datafile";
    fs::create_directories(dir + "/data_D-PROD_FNO-4_sub");
    const struct {
        const char* name;
        long mtime;
        bool kept;
    } files[] = {
        {"data_D-PROD_FNO-4_aaa", 100, false}, {"data_D-PROD_FNO-4_bbb", 200, true},
        {"data_D-PROD_FNO-5_ccc", 50, true},   {"data_D-PROD_FNO-6_x", 300, true},
        {"data_D-PROD_FNO-6_y", 100, false},   {"data_D-PROD_FNO-6_z", 200, false},
        {"Data_D-PROD_FNO-4_old", 1, true},    {"control01.ctl", 1, true},
    };
    for (const auto& f : files) {
        mnt.write(std::string("datafile/") + f.name, f.name);
        restore_test::setMtime(dir + "/" + f.name, f.mtime);
    }
    LogCapture log;
    deleteDuplicateDatafiles(mnt.path());
    for (const auto& f : files)
        EXPECT_EQ(f.kept, exists(dir + "/" + f.name)) << f.name;
    EXPECT_TRUE(fs::is_directory(dir + "/data_D-PROD_FNO-4_sub"));
    // Oldest first within a group.
    const std::string text = log.text();
    const size_t y = text.find("Deleting the older file " + dir + "/data_D-PROD_FNO-6_y");
    const size_t z = text.find("Deleting the older file " + dir + "/data_D-PROD_FNO-6_z");
    ASSERT_NE(std::string::npos, y);
    ASSERT_NE(std::string::npos, z);
    EXPECT_LT(y, z);
}

TEST(DuplicateDatafiles, LinkedCopiesCountByTheirTargetAndOnlyTheLinkGoes)
{
    TempDir mnt, elsewhere;
    const std::string dir = mnt.path() + "/datafile";
    fs::create_directories(dir);
    const std::string target = elsewhere.write("target", "keep");
    restore_test::setMtime(target, 100);
    ASSERT_EQ(0, ::symlink(target.c_str(), (dir + "/data_F_old").c_str()));
    mnt.write("datafile/data_F_new", "n");
    restore_test::setMtime(dir + "/data_F_new", 200);
    ASSERT_EQ(0, ::symlink((elsewhere.path()).c_str(), (dir + "/data_G_dirlink").c_str()));

    deleteDuplicateDatafiles(mnt.path());
    EXPECT_FALSE(exists(dir + "/data_F_old"));
    EXPECT_EQ("keep", TempDir::read(target));
    EXPECT_TRUE(exists(dir + "/data_F_new"));
    EXPECT_TRUE(exists(dir + "/data_G_dirlink"));

    // No datafile folder: nothing happens.
    deleteDuplicateDatafiles(elsewhere.path());
    EXPECT_TRUE(exists(target));
}

TEST(DuplicateDatafiles, ALinkToACopyOfItsOwnGroupNeverOutlivesThatCopy)
{
    // The link shares its target's time: of the two, the file itself has to stay,
    // whichever name sorts first and whichever the folder lists first.
    const struct {
        const char* link;
        const char* file;
        bool linkFirst;
    } cases[] = {
        {"data_F_a", "data_F_b", true},
        {"data_F_a", "data_F_b", false},
        {"data_F_z", "data_F_b", true},
        {"data_F_z", "data_F_b", false},
    };
    for (const auto& c : cases) {
        TempDir mnt;
        const std::string dir = mnt.path() + "/datafile";
        fs::create_directories(dir);
        const auto makeLink = [&] { ASSERT_EQ(0, ::symlink(c.file, (dir + "/" + c.link).c_str())); };
        if (c.linkFirst)
            makeLink();
        mnt.write(std::string("datafile/") + c.file, "blocks");
        restore_test::setMtime(dir + "/" + c.file, 200);
        if (!c.linkFirst)
            makeLink();
        mnt.write("datafile/data_F_old", "stale");
        restore_test::setMtime(dir + "/data_F_old", 100);

        deleteDuplicateDatafiles(mnt.path());
        const std::string where = std::string(c.link) + " -> " + c.file + (c.linkFirst ? ", link made first" : "");
        EXPECT_EQ("blocks", TempDir::read(dir + "/" + c.file)) << where;
        EXPECT_FALSE(exists(dir + "/data_F_old")) << where;
    }
}
