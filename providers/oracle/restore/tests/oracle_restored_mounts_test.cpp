// Restored mount points of an image, the disk-group rename rule and the parameters read
// from the saved text parameter file of an application-aware mount.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/volumes/RestoreVolumeSet.h"
#include "framework/src/volumes/VolumeMetadataMaps.h"
#include "providers/oracle/restore/OracleRestoredMounts.h"
#include "providers/oracle/restore/tests/RestoreTestSupport.h"

using namespace oracle_restore;
using restore_test::InstallDir;
using unix_test::LogCapture;

namespace {

struct Vol {
    std::string saved, current;  // mount points, or disk groups when asm
    bool asm_ = false;
};

// A volume set that answers with fixed metadata pairs (or a failure).
class FakeSet : public RestoreVolumeSet {
public:
    FakeSet(const std::string& uuid, std::vector<Vol> vols, int result = 0) : vols_(std::move(vols)), result_(result)
    {
        setUuid(uuid);
    }
    int fetchRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& maps) override
    {
        for (const Vol& v : vols_) {
            VolumeDetails saved, current;
            if (v.asm_) {
                current.setLvmType("asm");
                saved.setVgName(v.saved);
                current.setVgName(v.current);
                saved.setMountPoint("/saved/mp");
                current.setMountPoint("/current/mp");
            } else {
                saved.setMountPoint(v.saved);
                current.setMountPoint(v.current);
            }
            RestoreVolumeMetadataMap m;
            m.setSavedVolMeta(saved);
            m.setCurrentVolMeta(current);
            maps.push_back(m);
        }
        return result_;
    }

private:
    std::vector<Vol> vols_;
    int result_;
};

struct Tables {
    std::vector<std::string> points;
    MountMap maps;
    AppMounts apps;
    int gather(const std::vector<std::shared_ptr<RestoreVolumeSet>>& sets, bool useASM = false,
               const std::string& opname = "", const std::string& mountType = "db")
    {
        return gatherRestoredMountpoints(sets, useASM, opname, mountType, points, maps, apps);
    }
};

std::shared_ptr<RestoreVolumeSet> set(const std::string& uuid, std::vector<Vol> vols, int result = 0)
{
    return std::make_shared<FakeSet>(uuid, std::move(vols), result);
}

}  // namespace

TEST(RestoredMountpoints, AsmImageRecordsDiskGroupsAndFileSystemsMountPoints)
{
    Tables t;
    EXPECT_EQ(0, t.gather({set("ORCL", {{"DG_OLD", "DG_NEW", true}, {"/u01/data", "/kdr/mnt/mountpoint_1"}})}));
    EXPECT_EQ((std::vector<std::string>{"DG_NEW", "/kdr/mnt/mountpoint_1"}), t.points);
    EXPECT_EQ((MountMap{{"DG_OLD", "DG_NEW"}, {"/u01/data", "/kdr/mnt/mountpoint_1"}}), t.maps);
    EXPECT_EQ((AppMounts{{"ORCL", {"DG_NEW", "/kdr/mnt/mountpoint_1"}}}), t.apps);
}

TEST(RestoredMountpoints, LogMountFilesUnderTheNameBeforeTheLastUnderscore)
{
    const struct {
        const char* mountType;
        const char* uuid;
        const char* app;
    } cases[] = {
        {"LOG", "ORCL_1234", "ORCL"}, {"log", "MY_DB_9", "MY_DB"}, {"log", "ORCL", "ORCL"},
        {"db", "ORCL_1234", "ORCL_1234"}, {"", "ORCL_1234", "ORCL_1234"}, {"dblog", "ORCL_1234", "ORCL_1234"},
    };
    for (const auto& c : cases) {
        Tables t;
        t.gather({set(c.uuid, {{"/a", "/b"}})}, false, "", c.mountType);
        std::vector<std::string> rmp{"stale"};
        getRestoredMountpoints(t.apps, c.app, rmp);
        EXPECT_EQ(std::vector<std::string>{"/b"}, rmp) << c.mountType << " " << c.uuid;
    }
}

TEST(RestoredMountpoints, RegatheringRefillsTheListsButKeepsTheFirstMapping)
{
    Tables t;
    t.gather({set("ORCL", {{"/u01", "/kdr/mnt/first"}})});
    t.gather({set("ORCL", {{"/u01", "/kdr/mnt/second"}})});
    EXPECT_EQ(std::vector<std::string>{"/kdr/mnt/second"}, t.points);
    EXPECT_EQ((AppMounts{{"ORCL", {"/kdr/mnt/second"}}}), t.apps);
    EXPECT_EQ((MountMap{{"/u01", "/kdr/mnt/first"}}), t.maps);

    // No set at all: -1, lists emptied, the mapping still there.
    EXPECT_EQ(-1, t.gather({}));
    EXPECT_TRUE(t.points.empty());
    EXPECT_TRUE(t.apps.empty());
    EXPECT_EQ(1u, t.maps.count("/u01"));

    std::vector<std::string> rmp{"stale"};
    getRestoredMountpoints(t.apps, "ORCL", rmp);
    EXPECT_TRUE(rmp.empty());
}

TEST(RestoredMountpoints, AFailingSetAddsNothingAndTheLastSetGivesTheResult)
{
    Tables t;
    EXPECT_EQ(0, t.gather({set("A", {{"/a", "/x"}}, 7), set("B", {{"/b", "/y"}})}));
    EXPECT_EQ(std::vector<std::string>{"/y"}, t.points);
    EXPECT_EQ(7, t.gather({set("B", {{"/b", "/y"}}), set("A", {{"/a", "/x"}}, 7)}));
    EXPECT_EQ(std::vector<std::string>{"/y"}, t.points);
}

TEST(RestoredMountpoints, AsmReprovisionKeepsOnlyPathsWithAnArchiveLogFolder)
{
    unix_test::TempDir dir;
    const std::string with = dir.path() + "/with", without = dir.path() + "/without";
    std::filesystem::create_directories(with + "/archivelog");
    std::filesystem::create_directories(without);
    const std::vector<Vol> vols{{"/s1", with}, {"/s2", without}, {"OLD", "NEW", true}};

    Tables t;
    t.gather({set("ORCL", vols)}, true, "REPROVISION");
    EXPECT_EQ((std::vector<std::string>{with, "NEW"}), t.points);
    EXPECT_EQ(0u, t.maps.count("/s2"));

    // Not on ASM, or another operation: everything is recorded.
    for (const auto& [useASM, opname] : {std::pair<bool, const char*>{false, "reprovision"}, {true, "clone"}}) {
        Tables all;
        all.gather({set("ORCL", vols)}, useASM, opname);
        EXPECT_EQ(3u, all.points.size()) << useASM << opname;
    }
}

TEST(DiskgroupRename, UpperCaseNamesFollowedBySlashOrQuoteOnly)
{
    const MountMap maps{{"data", "data_1"}, {"fra", "fra_1"}};
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"'+DATA/ORCL/x.dbf'", "'+DATA_1/ORCL/x.dbf'"},
        {"db_create_file_dest='+DATA'", "db_create_file_dest='+DATA_1'"},
        {"'+FRA/a','+DATA/b'", "'+FRA_1/a','+DATA_1/b'"},
        {"'+data/ORCL/x.dbf'", "'+data/ORCL/x.dbf'"},      // the text is not case-folded
        {"'+DATAX/ORCL/x.dbf'", "'+DATAX/ORCL/x.dbf'"},    // another disk group
        {"+DATA ", "+DATA "},
        {"'/u01/DATA/x'", "'/u01/DATA/x'"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        renameDiskgroups(maps, text);
        EXPECT_EQ(c.out, text) << c.in;
    }
}


namespace {

const char* const kPfile =
    "orcl.__db_cache_size=1234\n"
    "*.audit_file_dest='/u01/app/oracle/admin/ORCL/adump'\n"
    "*.control_files='+DATA/ORCL/CONTROLFILE/current.260.1','+FRA/ORCL/CONTROLFILE/current.256.1'\n"
    "*.db_create_file_dest='+DATA'\n"
    "*.db_name='ORCL'\n"
    "*.db_recovery_file_dest='+FRA'\n"
    "*.db_recovery_file_dest_size=4560m\n";

struct Destinations {
    std::string control, create, recovery;
    int fetch(const MountMap& maps, const std::string& datadg, const std::string& configloc = "CFG",
              const std::string& sid = "ORCL")
    {
        return fetchDestinationPaths(maps, configloc, sid, control, create, recovery, datadg);
    }
};

}  // namespace

TEST(SavedParameterFile, NameAndDestinationsRenamedToTheRestoredDiskGroups)
{
    InstallDir install;
    install.put("touch/CFG/ORCL__backup.ora", kPfile);
    std::string name = "stale";
    EXPECT_EQ(0, fetchOldDbName("CFG", "ORCL", name));
    EXPECT_EQ("ORCL", name);

    Destinations d;
    EXPECT_EQ(0, d.fetch({{"data", "data_1"}, {"fra", "fra_1"}}, ""));
    EXPECT_EQ("+DATA_1", d.control);
    EXPECT_EQ("+DATA_1", d.create);
    EXPECT_EQ("+FRA_1", d.recovery);

    // The touch folder is the database owner's: a link put at the file's name is not read.
    const std::string secret = install.put("secret", "*.db_name='ROOTS'\n");
    std::filesystem::remove(install.touch() + "/CFG/ORCL__backup.ora");
    std::filesystem::create_symlink(secret, install.touch() + "/CFG/ORCL__backup.ora");
    EXPECT_EQ(kMountParametersNotFound, fetchOldDbName("CFG", "ORCL", name));
    EXPECT_EQ("", name);
}

TEST(SavedParameterFile, DbNameValues)
{
    const struct {
        const char* line;
        const char* name;
    } cases[] = {
        {"*.db_name='ORCL'", "ORCL"},
        {"*.db_name=ORCL", "ORCL"},  // no opening quote: nothing skipped
        {"orcl1.db_name='PROD'  # x", "PROD"},
        {"*.db_name='", ""},
    };
    InstallDir install;
    for (const auto& c : cases) {
        install.put("touch/CFG/ORCL__backup.ora", std::string("*.db_unique_name='U'\n") + c.line + "\n");
        std::string name;
        LogCapture log(KELDORA_WARN);
        EXPECT_EQ(*c.name ? 0 : kMountParametersNotFound, fetchOldDbName("CFG", "ORCL", name)) << c.line;
        EXPECT_EQ(c.name, name) << c.line;
        if (!*c.name) {
            EXPECT_TRUE(log.has("fetchOldDbName: Failed to find old dbname from " + install.touch() +
                                "/CFG/ORCL__backup.ora"));
        }
    }
}

TEST(SavedParameterFile, DataDiskGroupStandsForACreateLineNotMetFirst)
{
    InstallDir install;
    install.put("touch/CFG/ORCL__backup.ora", kPfile);  // the create line is not the first line
    Destinations d;
    EXPECT_EQ(0, d.fetch({}, "+DATA"));
    EXPECT_EQ("+DATA", d.create);
    EXPECT_EQ(0, d.fetch({{"DATA", "DATA_1"}}, "+DATA"));
    EXPECT_EQ("+DATA_1", d.create);

    // Met first, the file's own value counts.
    install.put("touch/CFG/ORCL__backup.ora",
                "*.db_create_file_dest='+OWN'\n*.control_files='+DATA/c'\n*.db_recovery_file_dest='+FRA'\n");
    EXPECT_EQ(0, d.fetch({}, "+DATA"));
    EXPECT_EQ("+OWN", d.create);
}

TEST(SavedParameterFile, MissingValuesFailWithTheFirstMissingOnesMessage)
{
    const struct {
        const char* file;
        const char* message;
    } cases[] = {
        {"*.control_files='/u01/oradata/ORCL/control01.ctl'\n*.db_create_file_dest='+DATA'\n"
         "*.db_recovery_file_dest='+FRA'\n",
         "Failed to find control files path"},
        {"*.control_files='+DATA/c'\n*.db_recovery_file_dest='+FRA'\n", "Failed to find create file destination path"},
        {"*.control_files='+DATA/c'\n*.db_create_file_dest='+DATA'\n", "Failed to find recovery file destination path"},
    };
    InstallDir install;
    for (const auto& c : cases) {
        install.put("touch/CFG/ORCL__backup.ora", c.file);
        LogCapture log(KELDORA_WARN);
        Destinations d;
        EXPECT_EQ(kMountParametersNotFound, d.fetch({{"data", "data_1"}}, "")) << c.message;
        EXPECT_TRUE(log.has(std::string("fetchDestinationPaths: ") + c.message)) << log.text();
    }
    // What was found stays, without the disk-group mapping.
    Destinations d;
    d.fetch({{"data", "data_1"}}, "");
    EXPECT_EQ("+DATA", d.control);
}

TEST(SavedParameterFile, NothingIsReadForAMissingFileOrNamesThatAreNotPlain)
{
    InstallDir install;
    install.put("touch/CFG/ORCL__backup.ora", kPfile);
    install.put("touch/ORCL__backup.ora", kPfile);
    const struct {
        const char* configloc;
        const char* sid;
    } cases[] = {{"CFG", "OTHER"}, {"NONE", "ORCL"}, {"..", "ORCL"}, {"CFG/..", "ORCL"}, {"CFG", "../CFG/ORCL"},
                 {"", "ORCL"}};
    for (const auto& c : cases) {
        std::string name;
        Destinations d;
        EXPECT_EQ(kMountParametersNotFound, fetchOldDbName(c.configloc, c.sid, name)) << c.configloc << " " << c.sid;
        EXPECT_EQ(kMountParametersNotFound, d.fetch({}, "+DATA", c.configloc, c.sid));
        EXPECT_TRUE(name.empty() && d.control.empty() && d.recovery.empty());
    }
}

TEST(SpfilePath, RenamedAndNamedAfterTheNewSid)
{
    const struct {
        MountMap maps;
        const char* in;
        const char* newsid;
        const char* out;
    } cases[] = {
        {{{"data", "data_1"}}, "+DATA/ORCL/PARAMETERFILE/spfile.266.1", "CLN", "+DATA_1/ORCL/PARAMETERFILE/spfileCLN.ora"},
        {{}, "/u01/app/oracle/dbs/spfileORCL.ora", "cln", "/u01/app/oracle/dbs/spfilecln.ora"},
        {{}, "spfileORCL.ora", "CLN", "spfileCLN.ora"},
        // A folder holding the file's name keeps it.
        {{}, "+DATA/ORCL/spfile/spfile", "CLN", "+DATA/ORCL/spfile/spfileCLN.ora"},
        {{}, "/u01/spfileORCL.ora.d/spfileORCL.ora", "CLN", "/u01/spfileORCL.ora.d/spfileCLN.ora"},
    };
    for (const auto& c : cases) {
        std::string path = c.in;
        EXPECT_EQ(0, fetchSpfilePath(c.maps, "ORCL", c.newsid, path));
        EXPECT_EQ(c.out, path);
    }

    LogCapture log(KELDORA_WARN);
    std::string empty;
    EXPECT_EQ(kMountParametersNotFound, fetchSpfilePath({}, "ORCL", "CLN", empty));
    EXPECT_TRUE(log.has("fetchSpfilePath: Failed to find Spfile path from backup metadata for ORCL"));
}

// A restored name that is also another group's backup-time name is not renamed again:
// the files of the backup's A are on the restored B, not on the restored copy of B.
TEST(DiskgroupRename, EachNameIsRenamedOnceEvenWhenAnotherGroupHadTheRestoredName)
{
    const struct {
        MountMap maps;
        const char* in;
        const char* out;
    } cases[] = {
        {{{"a", "b"}, {"b", "c"}}, "'+A/x'", "'+B/x'"},
        {{{"a", "b"}, {"b", "c"}}, "'+A/x','+B/y'", "'+B/x','+C/y'"},
        {{{"DATA", "FRA"}, {"FRA", "DATA"}}, "'+DATA/d','+FRA/f',db_recovery_file_dest='+FRA'",
         "'+FRA/d','+DATA/f',db_recovery_file_dest='+DATA'"},
        {{{"DATA", "DATA_1"}, {"DATA_1", "DATA_2"}}, "'+DATA/ORCL/x.dbf'", "'+DATA_1/ORCL/x.dbf'"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        renameDiskgroups(c.maps, text);
        EXPECT_EQ(c.out, text) << c.in;
    }

    InstallDir install;
    install.put("touch/CFG/ORCL__backup.ora",
                "*.control_files='+DATA/c'\n*.db_create_file_dest='+DATA'\n*.db_recovery_file_dest='+FRA'\n");
    Destinations d;
    EXPECT_EQ(0, d.fetch({{"DATA", "FRA"}, {"FRA", "DATA"}}, ""));
    EXPECT_EQ("+FRA", d.control);
    EXPECT_EQ("+FRA", d.create);
    EXPECT_EQ("+DATA", d.recovery);

    std::string spfile = "+DATA/ORCL/PARAMETERFILE/spfile.266.1";
    EXPECT_EQ(0, fetchSpfilePath({{"DATA", "DATA_1"}, {"DATA_1", "DATA_2"}}, "ORCL", "CLN", spfile));
    EXPECT_EQ("+DATA_1/ORCL/PARAMETERFILE/spfileCLN.ora", spfile);
}
