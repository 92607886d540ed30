// The restore-side library on the simulated host, on the agent's real folders: the
// rewind script run as root through the shell, the control-file script and the metadata
// cleanup under /kdr/touch, and the duplicate datafiles of a mounted image.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "framework/src/NameValueCollection.h"
#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/restore/OracleControlFileTrace.h"
#include "providers/oracle/restore/OracleDuplicateDatafiles.h"
#include "providers/oracle/restore/OracleMountCleanup.h"
#include "providers/oracle/restore/OracleRestoreService.h"

namespace fs = std::filesystem;
using namespace oracle_restore;

namespace {

// The clean-up calls this fixed path, so the test puts its own script there and reads from kRecord
// what that script saw.
const std::string kRewind = "/kdr/kdr_scripts/asmclone/OracleASMDBRewind.sh";
const std::string kRecord = "/var/kdr/rewind.record";

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of the statement, so the text can be read or run once put returns.
void put(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Needs no recorders or journal: the tests work on real files and remove most of what they create
// themselves.
class LibraryRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!rig::rigAvailable())
            GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
    }
};

}  // namespace

TEST_F(LibraryRig, RewindScriptRunsAsRootWithItsArgumentsAndEnvironment)
{
    // A recording script in the rewind script's place: who runs it, its words, its flags.
    put(kRewind, "#!/bin/sh\n{ id -u; for a in \"$@\"; do echo \"[$a]\"; done; "
                 "echo \"env $notnsupdate/$addlistenerentry/$useexistingorapw/$nooratabupdate\"; } >> " +
                     kRecord + "\n");
    ::chmod(kRewind.c_str(), 0755);
    // The script appends to its record, so lines from an earlier run would break the exact
    // comparison below.
    fs::remove(kRecord);
    // Maps ORCL to the SID the rewind must use. The $1 in it would be expanded by a shell if the
    // word were passed unquoted.
    put("/kdr/tmpdata/sidmap", "# rig\nORCL  CLN$1\n");

    NameValueCollection job;
    job.add("nooratabupdate", "true");
    NameValueCollection db;
    // The space and the single quote check that the home stays one word in the shell command.
    db.add("orahome", "/u01/app/oracle/product/19 i's");
    db.add("username", "oracle");
    db.add("notnsupdate", "true");
    job.addSubCollection("ORCL", db);

    RestoreEntity e;
    e.appname = "ORCL";
    e.backupPiece = std::make_shared<OracleBackupPiece>();
    e.backupPiece->loadFromMetaDataXml("<oraclebackupmetadata sid=\"ORCL\"/>");
    e.mountStarted = true;
    cleanupMountedApplications({e}, job, false, false);

    // The first line is root's uid, followed by the three arguments. The flags read
    // true//false/true: notnsupdate comes from the database's set, addlistenerentry was not given
    // and is empty, useexistingorapw is false although it was not given either, and nooratabupdate
    // comes from the job's set.
    EXPECT_EQ("0\n[CLN$1]\n[/u01/app/oracle/product/19 i's]\n[oracle]\nenv true//false/true\n", rig::slurp(kRecord));
    fs::remove("/kdr/tmpdata/sidmap");
}

TEST_F(LibraryRig, ControlFileScriptAndMetadataCleanupUnderTheTouchFolder)
{
    put("/kdr/touch/JOB_1/ORCL_controlfile.trace",
        "STARTUP NOMOUNT\nCREATE CONTROLFILE REUSE DATABASE \"ORCL\" NORESETLOGS ARCHIVELOG\n"
        "LOGFILE GROUP 1 '+DATA/ORCL/ONLINELOG/g1' SIZE 50M\nDATAFILE\n  '+DATA/ORCL/DATAFILE/system.256.1'\n"
        "CHARACTER SET AL32UTF8\n;\nALTER DATABASE OPEN;\n");
    std::string path, datadg;
    EXPECT_EQ(0, createControlFileTrace({{"DATA", "CLNDATA"}}, "JOB_1", "", "ORCL", "ORCL", "CLN", path, datadg));
    EXPECT_EQ("/kdr/touch/JOB_1/ORCL_controlfile.trace.sql", path);
    // STARTUP and ALTER DATABASE OPEN are dropped, REUSE becomes SET with the new name, and
    // NORESETLOGS becomes RESETLOGS. Only the disk group changes in the paths: +DATA/ORCL becomes
    // +CLNDATA/ORCL, with the old database folder kept.
    EXPECT_EQ("CREATE CONTROLFILE SET DATABASE \"CLN\" RESETLOGS ARCHIVELOG\n"
              "LOGFILE GROUP 1 '+CLNDATA/ORCL/ONLINELOG/g1' SIZE 50M\nDATAFILE\n"
              "  '+CLNDATA/ORCL/DATAFILE/system.256.1'\nCHARACTER SET AL32UTF8\n;\n",
              rig::slurp(path));
    // Reports the source's group, with its plus sign and before renaming.
    EXPECT_EQ("+DATA", datadg);
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);

    put("/kdr/touch/CLNDATA/CLN.asmappmount", "");
    put("/kdr/touch/CLNDATA/spfile.ora", "x");
    // The lower-case name finds the upper-case folder. With false the folder is emptied but kept;
    // with true, below, it is removed as well.
    cleanupMetaData("clndata", false);
    EXPECT_TRUE(fs::is_directory("/kdr/touch/CLNDATA"));
    EXPECT_TRUE(fs::is_empty("/kdr/touch/CLNDATA"));
    cleanupMetaData("clndata", true);
    EXPECT_FALSE(fs::exists("/kdr/touch/CLNDATA"));
    EXPECT_TRUE(fs::exists("/kdr/touch/JOB_1/ORCL_controlfile.trace.sql"));
    fs::remove_all("/kdr/touch/JOB_1");
}

TEST_F(LibraryRig, DuplicateDatafilesOfAMountedImage)
{
    const std::string dir = "/kdr/mnt/mountpoint_rig/datafile";
    // Two copies share file number 1, and the one with the later time, 200, is kept. File number 4
    // has a single copy, which stays although its time is only 100.
    const struct {
        const char* name;
        time_t mtime;
        bool kept;
    } files[] = {{"data_D-PROD_I-1_TS-SYSTEM_FNO-1_aaa", 100, false},
                 {"data_D-PROD_I-1_TS-SYSTEM_FNO-1_bbb", 200, true},
                 {"data_D-PROD_I-1_TS-USERS_FNO-4_ccc", 100, true}};
    for (const auto& f : files) {
        put(dir + "/" + f.name, f.name);
        // Set after the file is written, because writing would move the modification time to the
        // present.
        const struct timeval times[2] = {{f.mtime, 0}, {f.mtime, 0}};
        ::utimes((dir + "/" + f.name).c_str(), times);
    }
    // Takes the mount point itself; the copies are found in the datafile folder below it.
    deleteDuplicateDatafiles("/kdr/mnt/mountpoint_rig");
    for (const auto& f : files)
        EXPECT_EQ(f.kept, fs::exists(dir + "/" + f.name)) << f.name;
    fs::remove_all("/kdr/mnt/mountpoint_rig");
}
