// The database image-copy run's failures on the rig: each ends the run with its code, and
// none of them changes production's control-file autobackup setting.

#include "providers/oracle/backup/rigtests/ImageCopyRig.h"

TEST_F(ImageCopyRig, FailuresEndWithTheirCodesAndLeaveTheAutobackupAlone)
{
    const std::string noSpace = "ORA-19502: write error on file, block number 1\nLinux-x86_64 Error: 28: No space left on device";
    const struct Case {
        const char* what;
        std::function<void(ImageCopyRig&)> setup;
        int code;
    } cases[] = {
        {"out of space in level 0",
         [&](ImageCopyRig&) { ctl("fault add --tool rman --match 'incremental level 0' --exit 1 --stdout " + rig::quote(noSpace)); },
         5552},
        {"missing datafile without an online move",
         [](ImageCopyRig&) {
             ctl("fault add --tool rman --match 'incremental level 0' --exit 1 --stdout 'ORA-19935: datafile moved'");
         },
         5544},
        {"unreadable copy at catalogue",
         [](ImageCopyRig&) {
             ctl("fault add --tool rman --match 'catalog start with' --stdout 'ORA-27037: unable to obtain file status'");
         },
         5543},
        {"log switch fails",
         [](ImageCopyRig&) {
             ctl("fault add --tool rman --match 'alter system archive log current' --times 1 --exit 1 --stdout 'RMAN-00569'");
         },
         5546},
        {"archive-log backup read nothing",
         [](ImageCopyRig&) { ctl("fault add --tool sqlplus --match getLastArchivelogBackupInputbytes --stdout 0"); }, 5547},
        {"RMAN status failed after level 1",
         [](ImageCopyRig&) {
             ctl("fault add --tool sqlplus --match rmanStatus --times 1 --stdout COMPLETED");
             ctl("fault add --tool sqlplus --match rmanStatus --times 1 --stdout FAILED");
         },
         5545},
        {"control file unreadable between its markers",
         [](ImageCopyRig&) {
             ctl("fault add --tool rman --match 'backup current controlfile' --stdout "
                 "'ORA-00205: error in identifying control file'");
         },
         5550},
        {"incarnation change with two resetlogs",
         [](ImageCopyRig& t) {
             t.db->setPreviousIncarnation(3);
             t.db->setIncarnation(4);
             ctl("fault add --tool sqlplus --match getResetlogsChangeCount --stdout 2");
         },
         5997},
        {"fewer copies than datafiles", [](ImageCopyRig& t) { t.db->setNumberOfDatafiles(7); }, 5544},
        {"no staging folder", [](ImageCopyRig&) { fs::remove_all(kMount); }, 5994},
        {"link for the datafile folder",
         [](ImageCopyRig&) {
             fs::create_directories("/srv/elsewhere");
             fs::create_directory_symlink("/srv/elsewhere", kMount + "/datafile");
         },
         5994},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.setup(*this);
        EXPECT_EQ(c.code, run()) << rig::slurp(kLog);
        EXPECT_TRUE(autobackupUntouched());
        EXPECT_FALSE(fs::exists("/srv/elsewhere") && !fs::is_empty("/srv/elsewhere"));
    }
}
