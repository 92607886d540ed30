// The RMAN driver's pieces that run nothing: the per-job options, the frame, the login,
// the destinations and the clauses of the image-copy commands.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agentutils/CurrentJobName.h"
#include "providers/oracle/host/ASMInstance.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "providers/oracle/rman/RmanBackupOptions.h"

namespace {

// Shared by the expected strings below, so the paths in the scripts and in the expectations cannot
// drift apart.
const std::string kHome = "/u01/app/oracle/product/19";
const std::string kLog = "/var/kdr/log/ORCL_rman.log";

// Holds an instance and options that share ownership with the proxies made from them. A setter
// called on options therefore also affects a proxy that already exists, which several tests rely
// on. Assigning a new options object does not, so that has to happen before proxy() is called.
struct Fixture {
    std::shared_ptr<OracleInstance> db = std::make_shared<OracleInstance>("ORCL", "sys", "pw");
    std::shared_ptr<RmanBackupOptions> options = std::make_shared<RmanBackupOptions>(2, "/stage/ora", "ORCL_", kLog);
    Fixture()
    {
        db->setOracleHome(kHome);
        db->setInstanceName("ORCL");
        // Tests of the section size clause lower the compatibility later on; 19 is the starting
        // point at which the clause is written.
        db->setMajorVersion(19);
        db->setDbCompatibility(19);
    }
    // Each call makes a new proxy from the pointers as they are at that moment.
    RMANProxy proxy() { return RMANProxy(db, options); }
};

}  // namespace

TEST(RmanOptions, ConstructorsAndSwitches)
{
    RmanBackupOptions fresh;
    EXPECT_EQ(1, fresh.getNumberOfChannels());
    EXPECT_EQ("", fresh.getDestination());
    EXPECT_EQ(7u, fresh.getLogBackupRetention());
    // Crosschecking is on from the start, while archive channels start at 0 and have to be asked
    // for.
    EXPECT_TRUE(fresh.canCrosscheck());
    EXPECT_EQ(0, fresh.getNumberOfArchiveChannels());
    EXPECT_EQ(2, RmanBackupOptions(2, "/d", "T_", kLog).getNumberOfChannels());
    // A channel count of 0 is kept as given and not raised to the default of 1.
    EXPECT_EQ(0, RmanBackupOptions(0, "/d", "T_", kLog, "", nullptr, nullptr).getNumberOfChannels());

    // Only the word "true" turns a switch on, in any of the spellings tried here; "yes" and "1"
    // leave it off.
    const struct {
        const char* text;
        bool on;
    } switches[] = {{"true", true}, {"TRUE", true}, {"True", true}, {"yes", false}, {"1", false}, {"", false}};
    for (const auto& s : switches) {
        // New options for each text, so a switch turned on by an earlier one cannot hide that a
        // later one was not understood.
        RmanBackupOptions o;
        o.setRestoreValidate(s.text);
        o.setSkipInaccessibleLogs(s.text);
        o.setSwitchlogFlag(s.text);
        EXPECT_EQ(s.on, o.restoreValidateEnabled()) << s.text;
        EXPECT_EQ(s.on, o.skipInaccessibleLogs()) << s.text;
        EXPECT_EQ(s.on, o.failOnSwitchlogFailure()) << s.text;
    }
}

TEST(RmanOptions, CatalogAndFineGrain)
{
    // The catalog has a user and a password but no database name. Without the name it does not
    // count, and the user and password are then reported as empty too.
    auto catalog = std::make_shared<CatalogDBInfo>("", "rcat", "secret");
    RmanBackupOptions noName(1, "/d", "T_", kLog, "", nullptr, catalog);
    EXPECT_FALSE(noName.useCatalogDB());
    EXPECT_EQ("", noName.getCatalogDBUserName());
    EXPECT_EQ("", noName.getCatalogDBPwd());
    // The options hold the same catalog object and look at it on each call, so naming the database
    // afterwards is enough to switch it on.
    catalog->setDBName("RCATDB");
    EXPECT_TRUE(noName.useCatalogDB());
    EXPECT_EQ("RCATDB", noName.getCatalogDBSid());
    EXPECT_EQ("rcat", noName.getCatalogDBUserName());

    // The list is split at commas and empty parts are dropped, so "USERS,,SYSAUX," gives two
    // names. Blanks are kept: " 4" stays as it is. Without a type the values are not used at all.
    const struct {
        const char* type;
        const char* values;
        std::vector<std::string> list;
    } cases[] = {
        {"tablespace", "USERS,,SYSAUX,", {"USERS", "SYSAUX"}},
        {"datafile", " 4,x", {" 4", "x"}},
        {"", "USERS", {}},
        {"exclude", "", {}},
    };
    for (const auto& c : cases) {
        RmanBackupOptions o(1, "/d", "T_", kLog, "", std::make_shared<FineGrainOption>(c.type, c.values), nullptr);
        EXPECT_EQ(0, o.parseFineOptions());
        EXPECT_EQ(c.list, o.getFinerOptions()) << c.values;
        // Whether there is a finer option depends on the type alone, so "exclude" with no values
        // counts as one although its list is empty.
        EXPECT_EQ(*c.type != '\0', o.hasFinerOption());
        EXPECT_EQ(c.type, o.getFineGrainOptionType());
    }
    // Parsing adds to the list and does not clear it, so a second call doubles the entries.
    // Callers should parse once per options object.
    RmanBackupOptions twice(1, "/d", "T_", kLog, "", std::make_shared<FineGrainOption>("tablespace", "A,B"), nullptr);
    twice.parseFineOptions();
    twice.parseFineOptions();
    EXPECT_EQ((std::vector<std::string>{"A", "B", "A", "B"}), twice.getFinerOptions());
}

TEST(RmanFrame, CommandIdChannelsAndDestinations)
{
    Fixture f;
    // The job name is reached through a shared object that other code may have set, so the test
    // puts it into a known state first. The second name is picked up by the same proxy, which
    // shows that it is read on each call.
    CurrentJobName::get()->setJobName("");
    RMANProxy p = f.proxy();
    EXPECT_EQ("SET COMMAND ID TO 'KDR_';", p.getCommandId());
    CurrentJobName::get()->setJobName("Job_12");
    EXPECT_EQ("SET COMMAND ID TO 'KDR_Job_12';", p.getCommandId());
    // The log path goes into a shell command inside a quoted RMAN string, which is why
    // isValidRmanLog is so strict about it.
    EXPECT_EQ("host 'date >> " + kLog + "';", p.getTimstampForLog());

    // Channels are numbered from 0 behind the prefix, one statement for each channel, with nothing
    // between the statements.
    const std::string two = "allocate channel d0 device type disk format '/stage/ora/datafile/%U' ;"
                            "allocate channel d1 device type disk format '/stage/ora/datafile/%U' ;";
    EXPECT_EQ(two, p.getAllocateChannelStr(true, "%U", "d", "/stage/ora/datafile/", false));
    f.options->setRmanRate(100);
    // The rate clause brings its own leading blank, so two blanks follow the quote. Without a rate
    // just one is left in front of the semicolon, as in the strings above.
    EXPECT_NE(std::string::npos,
              p.getAllocateChannelStr(true, "%U", "d", "/stage/ora/datafile", false).find("%U'  RATE=100K;"));
    // With the format switched off, the destination and the file pattern are left out altogether.
    EXPECT_EQ("allocate channel d0 device type disk RATE=100K;allocate channel d1 device type disk RATE=100K;",
              p.getAllocateChannelStr(false, "%U", "d", "", false));
    f.options->setRmanRate(0);
    // The release statements are appended to what the text already holds, so a caller who wants
    // them alone has to clear it first, as is done below.
    std::string release = "kept;";
    EXPECT_EQ(0, p.getReleaseChannelStr("d", release, false));
    EXPECT_EQ("kept;release channel d0;release channel d1;", release);
    // No channels means no statements, for allocating as well as for releasing.
    f.options->setNumberOfChannels(0);
    EXPECT_EQ("", p.getAllocateChannelStr(true, "%U", "d", "/x", false));
    release.clear();
    p.getReleaseChannelStr("d", release, false);
    EXPECT_EQ("", release);
    // The last argument selects the archive channels. Their count is 1 while the ordinary count is
    // still 0, so the single statement proves which of the two was used.
    f.options->setNumberOfArchiveChannels(1);
    EXPECT_EQ("allocate channel d0 device type disk;", p.getAllocateChannelStr(false, "", "d", "", true));

    // An empty target falls back to the destination in the options. The result ends in one slash,
    // and a trailing backslash is turned into one.
    EXPECT_EQ("/stage/ora/", p.normalizeTargetDestination(""));
    EXPECT_EQ("/x/", p.normalizeTargetDestination("/x\\"));
    EXPECT_EQ("/stage/ora/datafile", p.getDataDestination());
    // On ASM the destination gets a leading plus sign, and the datafile folder is appended in the
    // same way as on a file system.
    f.options->setUseASM(true);
    EXPECT_EQ("+/stage/ora/datafile", p.getDataDestination());
    f.options->setDestination("DG1");
    EXPECT_EQ("+DG1/datafile", p.getDataDestination());
    // With no destination at all, the fallback ends up as a bare slash.
    f.options->setDestination("");
    EXPECT_EQ("/", p.normalizeTargetDestination(""));
    // Without a destination, the ASM disk group name is built from KDR and the SID in capitals, so
    // "orcl" gives KDRORCL.
    auto lower = std::make_shared<OracleInstance>("orcl");
    RMANProxy q(lower, f.options);
    EXPECT_EQ("+KDRORCL/datafile", q.getDataDestination());
}

TEST(RmanRestoreScripts, ControlFileOnAsmComesFromTheInstalledManager)
{
    // Stands in for the ASM manager and notes each folder it is asked to search. It installs
    // itself when constructed and removes itself when destroyed, so its scope decides how long the
    // proxy can find a manager.
    struct Recording : ASMInstance {
        std::vector<std::string> folders;
        std::string answer;
        Recording() { ASMInstance::setInstance(this); }
        ~Recording() override { ASMInstance::setInstance(nullptr); }
        // An empty answer plays a failed search: a return code other than 0, with the output text
        // left untouched.
        int findBackupCrtlFileOnASM(const std::string& directory, std::string& controlfile) override
        {
            folders.push_back(directory);
            if (answer.empty())
                return 5162;
            controlfile = answer;
            return 0;
        }
    };
    Fixture f;
    f.options->setUseASM(true);
    f.options->setDestination("DG1");
    {
        // The inner block ends the life of the manager before the last expectation, which needs it
        // gone.
        Recording asmi;
        asmi.answer = "+DG1/ORCL/cf-D_ORCL-id_1.ctl";
        EXPECT_EQ(asmi.answer, f.proxy().getControlfile(""));
        // The folder searched is the destination with a leading plus sign and the SID below it.
        EXPECT_EQ(std::vector<std::string>{"+DG1/ORCL"}, asmi.folders);
        asmi.answer.clear();
        // A failed search gives an empty name and not the one found before. The count of folders
        // shows that the manager really was asked a second time.
        EXPECT_EQ("", f.proxy().getControlfile("20240101"));
        EXPECT_EQ(2u, asmi.folders.size());
    }
    // Without a manager there is no ASM to look in.
    EXPECT_EQ("", f.proxy().getControlfile(""));
}

// The log image's control-file copies, one a day: the recovery gets the newest of its day
// or before, else the first after it; mounts of another job whose name only begins alike
// are not the image's.
TEST(RmanRestoreScripts, ControlFileOfALogImageIsTheNewestUpToTheRecoveryDay)
{
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/kdr-cfcopies-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    const std::string root = tmpl;
    // Makes the folder if need be and puts a small file in it. The result of mkdir is ignored
    // because Log_7 is used more than once.
    auto copy = [&](const std::string& folder, const std::string& name) {
        ::mkdir((root + "/" + folder).c_str(), 0755);
        std::ofstream(root + "/" + folder + "/" + name) << "control file\n";
        return root + "/" + folder + "/" + name;
    };
    const std::string d1 = copy("Log_7", "cf-D_ORCL-id_42.ctl_20240101");
    // Log_7_1 counts as a mount of the same image as Log_7, so the copies of both folders compete
    // with each other.
    const std::string d3 = copy("Log_7_1", "cf-D_ORCL-id_42.ctl_20240103");
    const std::string d5 = copy("Log_7", "cf-D_ORCL-id_42.ctl_20240105");
    // These two files are decoys. Both are dated the 4th, so taking either the standby copy or the
    // one from Log_70 would give a wrong answer for 20240104, where the copy of the 3rd is
    // expected.
    copy("Log_7", "cf-D_ORCL-id_42_standby.ctl_20240104");
    copy("Log_70", "cf-D_ORCL-id_42.ctl_20240104");
    Fixture f;
    f.options->setArchiveLogDestination(root + "/Log_7");
    // For the 2nd, the newest copy up to that day is that of the 1st. 20231231 lies before all of
    // them, so the first one after it is taken. An empty day sets no limit and gives the newest,
    // that of the 5th.
    const struct {
        const char* until;
        std::string chosen;
    } cases[] = {
        {"20240103", d3}, {"20240104", d3}, {"20240102", d1}, {"20231231", d1}, {"20240109", d5}, {"", d5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.chosen, f.proxy().getControlfile(c.until)) << c.until;
    std::filesystem::remove_all(root);
}

// A copy is known by its own name: the folders above it (an image's mount named after a
// standby database, or one that happens to hold "cf-D_") decide nothing.
TEST(RmanRestoreScripts, ControlFileCopyIsKnownByItsNameNotItsFolders)
{
    char tmpl[] = "/tmp/kdr-cfnames-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    const std::string root = tmpl;
    auto file = [&](const std::string& folder, const std::string& name) {
        std::filesystem::create_directories(root + "/" + folder);
        std::ofstream(root + "/" + folder + "/" + name) << "x\n";
        return root + "/" + folder + "/" + name;
    };
    // The folder name contains "_standby" but the file name does not, so this copy has to be
    // chosen. Its neighbour with "_standby" in its own name has to be passed over.
    const std::string standby = file("Img_PROD_standby_7", "cf-D_ORCL-id_42.ctl");
    file("Img_PROD_standby_7", "cf-D_ORCL-id_42_standby.ctl");
    const std::string named = file("cf-D_mount", "cf-D_ORCL-id_42.ctl");
    // A match on the whole path would take this file for a control file, since its folder begins
    // with "cf-D_".
    file("cf-D_mount", "spfileORCL.ora");
    // The log destination is given as Log_standby, while the mount on disk is Log_standby_1. The
    // data folder of that case is never created, so the copy can only come from the logs.
    const std::string logged = file("Log_standby_1", "cf-D_ORCL-id_42.ctl_20240101");
    const struct {
        const char* what;
        std::string dest, archdest, chosen;
    } cases[] = {
        {"image mount named _standby", root + "/Img_PROD_standby_7", "", standby},
        {"image mount named cf-D_", root + "/cf-D_mount", "", named},
        {"log mounts named _standby", root + "/data", root + "/Log_standby", logged},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so the destinations of one do not carry over to the next.
        Fixture f;
        f.options->setDestination(c.dest);
        f.options->setArchiveLogDestination(c.archdest);
        EXPECT_EQ(c.chosen, f.proxy().getControlfile("")) << c.what;
    }
    std::filesystem::remove_all(root);
}

TEST(RmanFrame, LoginStrings)
{
    // The part of the login text that is the same in every case. What varies is the connect string
    // in front of it and the "os" or "db" mark behind it.
    const std::string fields = "|" + kHome + "|ORCL|ORCL|";
    const struct {
        const char* what;
        bool osAuth;
        const char* role;
        const char* primary;
        std::shared_ptr<CatalogDBInfo> catalog;
        bool usePrimary, skipCatalog;
        // The expected text shows xxx in place of the database password and zzz in place of the
        // catalog's, so the real ones do not appear in the login string.
        std::string login;
    } cases[] = {
        {"OS login", true, "", "", nullptr, false, false, "\"/  NOCATALOG" + fields + "os|\""},
        {"password login", false, "sysdba", "", nullptr, false, false, "\"sys/xxx@ORCL NOCATALOG" + fields + "db|\""},
        {"sysbackup role", false, "SYSBACKUP", "", nullptr, false, false,
         "\"sys/xxx@ORCL as SYSBACKUP NOCATALOG" + fields + "db|\""},
        {"catalog", true, "", "", std::make_shared<CatalogDBInfo>("RCATDB", "rcat", "pw"), false, false,
         "\"/  CATALOG rcat/zzz@RCATDB" + fields + "os|\""},
        {"catalog skipped", true, "", "", std::make_shared<CatalogDBInfo>("RCATDB", "rcat", "pw"), false, true,
         "\"/  NOCATALOG" + fields + "os|\""},
        {"catalog without password", true, "", "", std::make_shared<CatalogDBInfo>("RCATDB", "rcat", ""), false,
         false, "\"/  NOCATALOG" + fields + "os|\""},
        {"primary forces the password", true, "", "PRIM", nullptr, true, false,
         "\"sys/xxx@PRIM NOCATALOG" + fields + "db|\""},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.db->setOSAuth(c.osAuth);
        f.db->setUserRole(c.role);
        f.db->setPrimaryNodeServiceName(c.primary);
        // The catalog is a constructor argument, so the options are replaced here, before the
        // proxy is made from them.
        f.options = std::make_shared<RmanBackupOptions>(2, "/stage/ora", "ORCL_", kLog, "", nullptr, c.catalog);
        EXPECT_EQ(c.login, f.proxy().getRmanLoginString(false, false, c.usePrimary, c.skipCatalog)) << c.what;
    }
}

TEST(RmanImageCopy, StatementsAndClauses)
{
    Fixture f;
    RMANProxy p = f.proxy();
    std::string type;
    EXPECT_EQ(0, p.getBackupElementType(type));
    EXPECT_EQ("database", type);
    // Only "0" asks for a full copy; an empty level and even "00" are treated as level 1.
    for (const char* level : {"1", "", "00"})
        EXPECT_EQ(0u, p.generateBackupElementsCmd(level).find("backup incremental level 1 ")) << level;
    // Without a section size in the options, a level 0 copy still gets one of 256000m, while the
    // level 1 command below carries none.
    EXPECT_EQ("backup incremental level 0 as copy  section size 256000m database tag 'ORCL_' skip offline;",
              p.generateBackupElementsCmd("0"));
    // Level 1 is a pair of commands, and their order matters: the incremental backup has to exist
    // before it can be applied to the copy with the same tag.
    EXPECT_EQ("backup incremental level 1 for recover of copy with tag 'ORCL_' database skip offline;"
              "recover copy of database with tag 'ORCL_';",
              p.generateBackupElementsCmd("1"));
    // A section size that is set appears in both halves of level 1. The files per set go into the
    // backup half alone, and a level 0 copy leaves them out.
    f.options->setfilesperset(4);
    f.options->setSectionsize(1024);
    EXPECT_EQ("backup incremental level 1 for recover of copy with tag 'ORCL_' section size 1024m database skip "
              "offline FILESPERSET 4;recover copy of database with tag 'ORCL_' section size 1024m;",
              p.generateBackupElementsCmd("1"));
    EXPECT_EQ(std::string::npos, p.generateBackupElementsCmd("0").find("FILESPERSET"));
    // Below the needed compatibility the section size clause is empty although a size is set. The
    // value is put back afterwards because the checks that follow expect the clause again.
    f.db->setDbCompatibility(11);
    EXPECT_EQ("", p.getSectionSizeClause(true));
    f.db->setDbCompatibility(19);
    // On a standby the "skip offline" clause is left out, and the blanks around its place remain
    // in the text.
    f.db->setDatabaseRole("PHYSICAL STANDBY");
    EXPECT_EQ("backup incremental level 0 as copy  section size 1024m database tag 'ORCL_' ;",
              p.generateBackupElementsCmd("0"));
    EXPECT_NE(std::string::npos, p.generateBackupElementsCmd("1").find(" database  FILESPERSET 4;"));

    // With a finer selection there is one statement for each element. At level 1 the backups of
    // all elements come first and the recover commands follow. A datafile number is written bare,
    // while a path is put in quotes. An empty list gives no statement at all, and does not fall
    // back to the whole database.
    const struct {
        const char* type;
        const char* values;
        std::string level0, level1;
    } fine[] = {
        {"datafile", "4,/u02/oradata/users01.dbf",
         "backup incremental level 0 as copy datafile 4 tag 'ORCL_';"
         "backup incremental level 0 as copy datafile '/u02/oradata/users01.dbf' tag 'ORCL_';",
         "backup incremental level 1 for recover of copy with tag 'ORCL_' datafile 4;"
         "backup incremental level 1 for recover of copy with tag 'ORCL_' datafile '/u02/oradata/users01.dbf';"
         "recover copy of datafile 4 with tag 'ORCL_';"
         "recover copy of datafile '/u02/oradata/users01.dbf' with tag 'ORCL_';"},
        {"tablespace", "USERS,TOOLS",
         "backup incremental level 0 as copy tablespace USERS tag 'ORCL_';"
         "backup incremental level 0 as copy tablespace TOOLS tag 'ORCL_';",
         "backup incremental level 1 for recover of copy with tag 'ORCL_' tablespace USERS;"
         "backup incremental level 1 for recover of copy with tag 'ORCL_' tablespace TOOLS;"
         "recover copy of tablespace USERS with tag 'ORCL_';recover copy of tablespace TOOLS with tag 'ORCL_';"},
        {"tablespace", "", "", ""},
    };
    for (const auto& c : fine) {
        Fixture g;
        g.options = std::make_shared<RmanBackupOptions>(2, "/stage/ora", "ORCL_", kLog, "",
                                                        std::make_shared<FineGrainOption>(c.type, c.values), nullptr);
        // Fills the list from the type and values. The constructor does not do this, so without
        // the call the commands would find no elements.
        g.options->parseFineOptions();
        RMANProxy q = g.proxy();
        EXPECT_EQ(c.level0, q.generateBackupElementsCmd("0")) << c.values;
        EXPECT_EQ(c.level1, q.generateBackupElementsCmd("1")) << c.values;
    }

    // "notskip" names the skip clauses to leave out, in any order, and both are written by
    // default. "exclude" leaves them alone and adds one configure statement for each tablespace.
    const struct {
        const char* type;
        const char* values;
        const char* skip;
        const char* exclude;
    } clauses[] = {
        {"", "", " skip offline skip inaccessible", ""},
        {"notskip", "offline", " skip inaccessible", ""},
        {"notskip", "inaccessible,offline", "", ""},
        {"exclude", "USERS,TOOLS", " skip offline skip inaccessible",
         "configure exclude for tablespace USERS;configure exclude for tablespace TOOLS;"},
    };
    for (const auto& c : clauses) {
        Fixture g;
        g.options = std::make_shared<RmanBackupOptions>(2, "/stage/ora", "ORCL_", kLog, "",
                                                        std::make_shared<FineGrainOption>(c.type, c.values), nullptr);
        g.options->parseFineOptions();
        RMANProxy q = g.proxy();
        EXPECT_EQ(c.skip, q.getSkipClause()) << c.values;
        EXPECT_EQ(c.exclude, q.getExcludeTablespaceClause()) << c.values;
    }
    Fixture g;
    g.options = std::make_shared<RmanBackupOptions>(1, "/d", "T_", kLog, "",
                                                    std::make_shared<FineGrainOption>("exclude", "USERS"), nullptr);
    // The exclusion is a lasting RMAN setting and not part of one backup, so there is a matching
    // command that clears it for each tablespace.
    g.options->parseFineOptions();
    EXPECT_EQ("configure exclude for tablespace USERS clear;", g.proxy().resetExcludeTablespaceClause());
    // The rate is given in kilobytes. A negative one gives no clause, just as 0 does in the
    // channel statements.
    g.options->setRmanRate(10240);
    EXPECT_EQ(" RATE=10240K", g.proxy().getRmanRateClause());
    g.options->setRmanRate(-1);
    EXPECT_EQ("", g.proxy().getRmanRateClause());
}

// These checks guard values that are pasted into RMAN scripts and shell commands as text, so each
// one allows just what its place in the script can take.
TEST(RmanValues, Validators)
{
    EXPECT_TRUE(OracleUtil::isValidRmanTag("ORCL_arc_log"));
    // The quote would end the tag and the semicolon would end the command, leaving the rest to run
    // as a command of its own.
    EXPECT_FALSE(OracleUtil::isValidRmanTag("x';host rm"));
    // RMAN limits a tag to 30 characters, and this one is one longer.
    EXPECT_FALSE(OracleUtil::isValidRmanTag(std::string(31, 'A')));
    EXPECT_TRUE(OracleUtil::isValidIdentifier("USERS"));
    EXPECT_FALSE(OracleUtil::isValidIdentifier("A B"));
    EXPECT_FALSE(OracleUtil::isValidIdentifier("1A"));
    // A datafile name may contain blanks because it is written between quotes. For the same reason
    // a quote or a line break is refused.
    EXPECT_TRUE(OracleUtil::isValidDatafileName("/u02/oradata/users 01.dbf"));
    EXPECT_FALSE(OracleUtil::isValidDatafileName("a'b"));
    EXPECT_FALSE(OracleUtil::isValidDatafileName("a\nb"));
    // RMAN paths need the plus sign of ASM and the percent sign of the format patterns.
    EXPECT_TRUE(OracleUtil::isValidRmanPath("+DG1/datafile/%u_%p"));
    EXPECT_FALSE(OracleUtil::isValidRmanPath("/s;t"));
    EXPECT_FALSE(OracleUtil::isValidRmanPath(""));
    EXPECT_TRUE(OracleUtil::isValidTimeText("2024-01-05 10:00:00"));
    EXPECT_FALSE(OracleUtil::isValidTimeText("2024-01-05 10:00:00'"));
    EXPECT_TRUE(OracleUtil::isValidRmanLog(kLog));
    // The log has to be a plain file name directly in the log folder. The entries are a subfolder,
    // the parent folder, a shell substitution, another folder and a missing name.
    for (const char* bad : {"/var/kdr/log/a/b", "/var/kdr/log/..", "/var/kdr/log/a$(id)", "/tmp/x", "/var/kdr/log/"})
        EXPECT_FALSE(OracleUtil::isValidRmanLog(bad)) << bad;
}
