// The database run's level decision on the rig: which runs take a new level 0 copy over the
// copies already on the staging folder, and what that new copy clears first.

#include "providers/oracle/backup/rigtests/ImageCopyRig.h"

namespace {

// Runs one backup that must take level 0, then repeats the run for each table row over the copies
// left on the staging folder, with one condition changed per row. The level is read back from the
// markers, where Level_0_Backup_Start stands for a new copy. Journal, faults and log are cleared
// before each repeat, so a row sees only its own run.
bool tookLevelZero()
{
    for (const std::string& m : markers())
        if (m == "Level_0_Backup_Start")
            return true;
    return false;
}

}  // namespace

TEST_F(ImageCopyRig, NewLevel0OnlyWhenForcedOrTheDatabaseIsAnotherOne)
{
    // The rows set this same DBID again, so the copies made here count as the same database's.
    db->setDBID("2718281828");
    ASSERT_EQ(0, run()) << rig::slurp(kLog);
    ASSERT_TRUE(tookLevelZero());
    const struct Case {
        const char* what;
        std::function<void(ImageCopyRig&)> setup;
        std::string jobOptions;
        bool level0;
    } cases[] = {
        {"nothing changed", [](ImageCopyRig&) {}, "", false},
        {"forcelevel0 in capitals", [](ImageCopyRig&) {}, "forcelevel0#TRUE", true},
        {"forcelevel0 yes", [](ImageCopyRig&) {}, "forcelevel0#yes", false},
        {"forcelevel0 empty", [](ImageCopyRig&) {}, "forcelevel0#", false},
        {"incarnation changed with one resetlogs",
         [](ImageCopyRig& t) {
             // Both numbers are needed: the row that sets only the current incarnation, to 9,
             // expects no new copy.
             t.db->setPreviousIncarnation(2);
             t.db->setIncarnation(3);
             ctl("fault add --tool sqlplus --match getResetlogsChangeCount --stdout 1");
         },
         "", true},
        {"no earlier incarnation", [](ImageCopyRig& t) { t.db->setIncarnation(9); }, "", false},
        {"piece of another database", [](ImageCopyRig& t) { t.piece->setDBID("3141592653"); }, "", true},
        {"piece without a DBID", [](ImageCopyRig& t) { t.piece->setDBID(""); }, "", false},
        {"DBID in other letter case",
         [](ImageCopyRig& t) {
             t.db->setDBID("abc1");
             t.piece->setDBID("ABC1");
         },
         "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ctl("journal reset");
        ctl("fault clear");
        fs::remove(kLog);
        fresh();
        // Set before the row's setup, which may then override either side.
        db->setDBID("2718281828");
        piece->setDBID("2718281828");
        // What only a new copy clears, and what every run clears.
        std::ofstream(kMount + "/stray.bkp") << "old control file copy";
        std::ofstream(kMount + "/archivelog/old_arc.bkp") << "old archive-log piece";
        c.setup(*this);
        ASSERT_EQ(0, run(nullptr, c.jobOptions)) << rig::slurp(kLog);
        EXPECT_EQ(c.level0, tookLevelZero());
        // With "forcelevel0#yes" level0 is false, so the stray file must survive.
        EXPECT_EQ(!c.level0, fs::exists(kMount + "/stray.bkp"));
        EXPECT_FALSE(fs::exists(kMount + "/archivelog/old_arc.bkp"));
        // Five either way: a new level 0 replaces the old copies instead of adding to them.
        EXPECT_EQ(5u, datafileCopies().size());
    }
}
