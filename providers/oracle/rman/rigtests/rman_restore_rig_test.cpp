// The generated restore, open and recovery scripts on the simulated host with the stand-in
// Oracle: the script text (read back from the journal, as the script itself is removed),
// who runs it and in which order, its refusals, and the files it leaves behind.

#include <gtest/gtest.h>

#include <algorithm>

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "oraclesim/tests/RigSupport.h"
#include "qrn/common/utils/tests/LogCapture.h"
#include "qrn/common/utils/tests/PlantedLinks.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/rman/RMANProxy.h"

namespace fs = std::filesystem;
using rig::ctl;
using rig::journal;
using rig::sh;

namespace {

const std::string kHome = "/u01/app/oracle/product/19i";
const std::string kStage = "/srv/stage/ora";
const std::string kLog = "/var/kdr/log/ORCL_rman.log";
const std::string kScript = "/kdr/kdr_scripts/restoreDatabase_ORCL.sh";
// Built from kStage, as kExpected below is built from these constants. Objects in one source file
// are initialised from top to bottom, so they must stay above whatever uses them.
const std::string kPfile = kStage + "/ORCL__backup.ora";

// The text of the script that ran a tool, as the journal recorded it.
std::string callerScript(const std::string& line)
{
    // The journal keeps the script as an escaped JSON string. The key takes in the opening quote,
    // so the copy starts at the first character of the text.
    const std::string key = "\"caller_text\":\"";
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return std::string();
    std::string out;
    // Stops at the first quote that no backslash precedes. An escaped quote is consumed inside the
    // loop and so does not end the text early.
    for (size_t i = at + key.size(); i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            const char c = line[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += line[i];
        }
    }
    return out;
}

// The lines of sqlplus, rman and srvctl in the order of the journal, which is what lets cases
// check the sequence by index. Runs of other tools are left out, so an empty answer means that
// none of these three was started.
std::vector<std::string> allRuns()
{
    std::vector<std::string> lines;
    std::istringstream in(rig::slurp("/var/lib/oraclesim/journal.jsonl"));
    std::string line;
    while (std::getline(in, line))
        if (line.find("\"tool\":\"sqlplus\"") != std::string::npos ||
            line.find("\"tool\":\"rman\"") != std::string::npos || line.find("\"tool\":\"srvctl\"") != std::string::npos)
            lines.push_back(line);
    return lines;
}

// Where the stand-in's database ORCL stands: its mode, whether it runs, and the last open
// tried on it ("resetlogs", "open", or Oracle's refusal), as one text.
std::string dbState()
{
    const std::string show = sh("oraclesim ctl show db ORCL").out;
    std::string out;
    for (const char* key : {"\"mode\":", "\"running\":"}) {
        const size_t at = show.find(key);
        // Cuts from the key up to the next comma or brace, which leaves the key in the text. An
        // open, running database reads as "mode":"open" "running":true, and the cases search for
        // that spelling, single space included.
        if (at != std::string::npos)
            out += show.substr(at, show.find_first_of(",}", at) - at) + " ";
    }
    const size_t opens = show.find("\"opens\":[");
    if (opens != std::string::npos) {
        const size_t end = show.find(']', opens);
        // Looks for a comma followed by a quote, not for a bare comma, since the text of a refusal
        // may hold commas of its own.
        const size_t last = show.rfind(",\"", end);
        // With one entry the last such comma lies before the list, so the text starts after the 9
        // characters of "opens":[ instead. From ["open","resetlogs"] the result is "resetlogs"
        // with its quotes; last + 1 skips the comma and keeps the quote.
        const size_t from = last == std::string::npos || last < opens ? opens + 9 : last + 1;
        out += "last open " + show.substr(from, end - from);
    }
    return out;
}

// The shared ground of the cases. Loops over a table call SetUp again by hand for each row, so it
// has to undo whatever a row did to the staging folder, the faults, the journal and the two option
// objects.
class RestoreRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Only leaves the suite unprepared; it is SetUp that then fails each test with the hint on
        // how to run it.
        if (!rig::rigAvailable())
            return;
        fs::create_directories("/var/kdr/log");
        ctl("home add " + kHome + " --owner oracle --version 19.3.0.0.0");
        // A home of another owner. The refusal cases use grid as a user who does not own kHome.
        ctl("home add /u01/app/other --owner grid --version 19.3.0.0.0");
        ctl("db add ORCL --home " + kHome + " --inst orcl");
    }

    void SetUp() override
    {
        if (!rig::rigAvailable())
            GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
        // Journal and faults go first: runs counted by a case must be its own, and a fault left by
        // the previous row would break the next one.
        ctl("journal reset");
        ctl("fault clear");
        fs::remove_all(kStage);
        fs::create_directories(kStage);
        // use_large_pages is there to be dropped by the rewrite and the other two lines to survive
        // it, so a case can tell from the file alone whether it was rewritten.
        std::ofstream(kPfile) << "*.db_name='ORCL'\n*.use_large_pages='ONLY'\n"
                                 "*.control_files='/u02/oradata/ORCL/control01.ctl'\n";
        std::ofstream(kStage + "/cf-D_ORCL-id_1234.ctl") << "controlfile\n";
        // An empty folder is enough for the check that datafile copies exist; without it the
        // restore is refused before any run.
        fs::create_directories(kStage + "/datafile");
        // The restore writes this file only where none exists, so one left by an earlier restore
        // would change the script of the next.
        fs::remove(kHome + "/dbs/initorcl.ora");
        // New objects each time, so a setter called by one row does not reach the next. Lambdas
        // that change them must reach them through the fixture or their arguments after SetUp, not
        // keep an old pointer.
        db = std::make_shared<OracleInstance>("ORCL", "sys", "");
        db->setOracleHome(kHome);
        db->setInstanceName("orcl");
        db->setMajorVersion(19);
        db->setDbCompatibility(19);
        // The 2 is the number of channels, seen in the scripts as d0 and d1.
        options = std::make_shared<RmanBackupOptions>(2, kStage, "ORCL_", kLog);
        options->setSpfilepath(kHome + "/dbs/spfileORCL.ora");
    }

    // Restores with a new proxy, no log sequences and a source zone five hours behind UTC without
    // daylight time. An empty time asks for recovery to the end of the logs; result takes the
    // error text or the output of the run.
    int restore(std::string& result, const std::string& time = "", const std::string& user = "oracle")
    {
        RMANProxy proxy(db, options);
        std::vector<std::shared_ptr<LogSeq>> seqs;
        return proxy.restoreDatabase(time, user, seqs, result, "GMT-0500", "-05:00", false);
    }

    // The restore script as the first tool it ran saw it.
    std::string ranScript()
    {
        const auto runs = allRuns();
        // The helper's own queries before it (production's tracking file) are no part of it.
        for (const std::string& run : runs) {
            const std::string script = callerScript(run);
            // The 18 characters are the opening that the generated scripts share: 9 for the
            // interpreter line, 2 newlines, 6 for set -x and a last newline. Each run carries the
            // whole text of its caller, so the first match is enough, and openDatabase's script is
            // found the same way.
            if (script.compare(0, 18, "#!/bin/sh\n\nset -x\n") == 0)
                return script;
        }
        return std::string();
    }

    std::shared_ptr<OracleInstance> db;
    std::shared_ptr<RmanBackupOptions> options;
};

// The whole script for the default options, compared as one string, so a change in spacing or
// order shows. The four backslashes before $instance are two in the script: the backquotes reduce
// them to one, and that one keeps the here-document from expanding $instance as a shell variable.
// The exit status of the first shutdown is not tested, while the spfile step and both RMAN runs
// end the script when they fail.
const std::string kExpected =
    "#!/bin/sh\n\nset -x\nORACLE_SID=orcl\nexport ORACLE_SID\nORACLE_HOME=" + kHome +
    "\nexport ORACLE_HOME\nORACLE_BASE=\nexport ORACLE_BASE\nPATH=$ORACLE_HOME/bin:$PATH\nexport PATH\n\n"
    "result=`$ORACLE_HOME/bin/sqlplus / as sysdba << EOF\nshutdown immediate;\nexit;\nEOF`\n"
    "result=`$ORACLE_HOME/bin/sqlplus -s / as sysdba << EOF\nWHENEVER SQLERROR EXIT FAILURE\nset heading off\n"
    "set feedback off\nstartup nomount force pfile='" + kPfile + "';\nselect status from v\\\\$instance;\n"
    "create spfile='" + kHome + "/dbs/spfileORCL.ora' from pfile='" +
    kPfile + "';\nshutdown immediate;\nexit;\nEOF`\n\n"
    "retval=$?\nif [ $retval -ne 0 ]; then\n   printf '%s\\n' \"$result\"\n   exit $retval\nfi\n\n"
    "echo \"SPFILE='" + kHome + "/dbs/spfileORCL.ora'\" > " + kHome + "/dbs/initorcl.ora\n\n"
    "result=`$ORACLE_HOME/bin/sqlplus -s / as sysdba << EOF\nset heading off\nset feedback off\nstartup nomount;\n"
    "exit;\nEOF`\n\n"
    "result=`$ORACLE_HOME/bin/rman target / log=" + kLog + " append << EOF\nrun {\nrestore controlfile from '" +
    kStage + "/cf-D_ORCL-id_1234.ctl';\nalter database mount;\n}\n\nexit;\nEOF`\n\n"
    "retval=$?\nif [ $retval -ne 0 ]; then\n   printf '%s\\n' \"$result\"\n   exit $retval\nfi\n\n"
    "archdestcnt=`$ORACLE_HOME/bin/sqlplus -s / as sysdba << EOF\nset head off;\n"
    "select count(value) from v\\\\$parameter where upper(name) = 'LOG_ARCHIVE_DEST' and value is not null;\n"
    "exit;\nEOF`\n\nif [ $? -eq 0 ]; then\n   if [ $archdestcnt -ne 0 ]; then\n"
    "       result=`$ORACLE_HOME/bin/sqlplus -s / as sysdba << EOF\n"
    "ALTER SYSTEM SET DB_RECOVERY_FILE_DEST = '' SCOPE=BOTH;\nexit;\nEOF`\n   fi\nfi\n\n\n"
    "result=`$ORACLE_HOME/bin/rman target / log=" + kLog + " append << EOF\nrun {\n"
    "allocate channel d0 device type disk;\nallocate channel d1 device type disk;\n"
    "catalog start with '" + kStage + "/datafile' noprompt;\ncatalog start with '" + kStage +
    "/archivelog' noprompt;\nrestore database section size 256000m;\nrecover database;\n"
    "release channel d0;\nrelease channel d1;\n}\nexit;\nEOF`\n\n"
    "retval=$?\nif [ $retval -ne 0 ]; then\n   printf '%s\\n' \"$result\"\n   exit $retval\nfi\n\n"
    "exit $retval";

// ORCL stopped, as the in-band flow's prepare leaves it, and opened again at the end of the case.
struct StoppedUntilTheEnd {
    // The object is made after SetUp and lives to the end of the scope, so a failed ASSERT that
    // leaves the test early still brings ORCL back.
    StoppedUntilTheEnd() { ctl("db stop ORCL"); }
    // The stop comes first because a case may leave the database mounted, as a refused open does,
    // or already down. Starting from stopped gives the next case an open database either way.
    ~StoppedUntilTheEnd() { ctl("db stop ORCL"), ctl("db start ORCL"); }
};

}  // namespace

TEST_F(RestoreRig, RestoreScriptRunsAsTheOwnerAndIsRemoved)
{
    std::string result;
    ASSERT_EQ(0, restore(result)) << result;
    EXPECT_EQ(kExpected, ranScript());
    const auto runs = allRuns();
    // Six runs: shutdown, spfile creation, startup nomount, control file restore, the
    // LOG_ARCHIVE_DEST count and the database restore. The ALTER SYSTEM step would be a seventh;
    // here the count is 0 and the script skips it.
    ASSERT_EQ(6u, runs.size());
    const char* order[] = {"sqlplus", "sqlplus", "sqlplus", "rman", "sqlplus", "rman"};
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_NE(std::string::npos, runs[i].find(std::string("\"tool\":\"") + order[i] + "\"")) << i;
        // The restore itself is called by the test's own process, so the uid in the journal is
        // what shows that the script was run for the user passed in.
        EXPECT_NE(std::string::npos, runs[i].find("\"uid\":54321")) << runs[i];
    }
    EXPECT_FALSE(fs::exists(kScript));
    // The large pages line is gone and the others keep their order. The mode must let the Oracle
    // user read the file, as it is her SQL*Plus that opens it by name.
    EXPECT_EQ("*.db_name='ORCL'\n*.control_files='/u02/oradata/ORCL/control01.ctl'\n", rig::slurp(kPfile));
    EXPECT_EQ(0644u, static_cast<unsigned>(fs::status(kPfile).permissions()));
    EXPECT_EQ("SPFILE='" + kHome + "/dbs/spfileORCL.ora'\n", rig::slurp(kHome + "/dbs/initorcl.ora"));

    // A failing run removes the script all the same.
    ctl("journal reset");
    // The fault matches only the second RMAN run, so the script fails after its earlier steps have
    // succeeded. There is no SetUp in between: the parameter file is already rewritten and
    // initorcl.ora already exists.
    ctl("fault add --tool rman --match 'restore database' --exit 1 --stdout 'RMAN-03002: failure'");
    EXPECT_EQ(-1, restore(result));
    EXPECT_FALSE(fs::exists(kScript));
}

TEST_F(RestoreRig, RestoreScriptEndsAtAFailedSpfileStep)
{
    // The parameter-file step refused by Oracle (a fault, then the stand-in's own refusal
    // of an spfile it cannot create): the script ends there, before any RMAN run.
    // What SQL*Plus said reaches the run's output.
    const std::tuple<const char*, std::function<void()>, const char*> cases[] = {
        {"startup refused",
         [] {
             ctl("fault add --tool sqlplus --match 'startup nomount force' --ora 'ORA-01078: failure in processing "
                 "system parameters'");
         },
         "ORA-01078: failure in processing system parameters"},
        {"spfile not created", [this] { options->setSpfilepath("/nonexistent/dbs/spfileORCL.ora"); },
         "ORA-27040: file create error, unable to create file"},
    };
    for (const auto& c : cases) {
        // Before the row's own change, not after it: SetUp clears the faults and replaces options,
        // and would wipe out both kinds of preparation.
        SetUp();
        std::get<1>(c)();
        std::string result;
        EXPECT_EQ(-1, restore(result)) << std::get<0>(c);
        EXPECT_NE(std::string::npos, result.find(std::get<2>(c))) << std::get<0>(c) << ": " << result;
        // SQL*Plus does run in these rows, for the shutdown and the refused step. No RMAN run
        // proves that the script left at its first exit test instead of going on to restore a
        // control file.
        EXPECT_TRUE(journal("rman").empty()) << std::get<0>(c);
        EXPECT_FALSE(fs::exists(kScript)) << std::get<0>(c);
    }
}

TEST_F(RestoreRig, RestoreScriptVariants)
{
    // One change to the defaults per row, with the fragments it must add to the script or take out
    // of it. Fragments include the neighbouring lines where the position matters, as with the
    // incarnation reset, which has to follow the closing brace of the run block.
    struct Case {
        const char* what;
        std::function<void(OracleInstance&, RmanBackupOptions&)> set;
        std::string time;
        std::vector<std::string> present, absent;
    };
    // The clustered row's absent text ends in "result" on purpose: the spfile step also has a
    // shutdown, an exit and EOF, but a blank line follows there, so only the SQL*Plus shutdown
    // that srvctl replaces can match. In the last row 1600000000000 is 12:26:40 UTC, and the
    // GMT-0500 that restore passes makes it 07:26:40.
    const std::vector<Case> cases = {
        {"major 12", [](OracleInstance& d, RmanBackupOptions&) { d.setMajorVersion(12); }, "",
         {"\nrestore database;\n"}, {"section size"}},
        {"incarnation 3", [](OracleInstance& d, RmanBackupOptions&) { d.setIncarnation(3); }, "",
         {"alter database mount;\n}\nreset database to incarnation 3;\nexit;"}, {}},
        {"block change tracking on", [](OracleInstance& d, RmanBackupOptions&) { d.setBctStatus("ENABLED"); }, "",
         {"alter database disable block change tracking;\n"}, {}},
        {"clustered", [](OracleInstance& d, RmanBackupOptions&) { d.setClustered(true); }, "",
         {"\n$ORACLE_HOME/bin/srvctl stop database -d ORCL\nresult="}, {"shutdown immediate;\nexit;\nEOF`\nresult"}},
        {"recovery time", [](OracleInstance&, RmanBackupOptions&) {}, "1600000000000",
         {"set until time \"to_date('20200913072640', 'yyyymmddhh24miss')\";\nrestore database"}, {}},
    };
    for (const Case& c : cases) {
        SetUp();
        c.set(*db, *options);
        std::string result;
        // The return code is left aside, since these rows are about the text alone. If nothing
        // ran, ranScript is empty and the present fragments fail.
        restore(result, c.time);
        const std::string text = ranScript();
        for (const std::string& p : c.present)
            EXPECT_NE(std::string::npos, text.find(p)) << c.what << ": " << p << "\n" << text;
        for (const std::string& a : c.absent)
            EXPECT_EQ(std::string::npos, text.find(a)) << c.what << ": " << a << "\n" << text;
    }

    SetUp();
    // Written after SetUp, which removes the file. An init file already in the home is kept as it
    // is, and the script has no step that would overwrite it.
    std::ofstream(kHome + "/dbs/initorcl.ora") << "SPFILE='elsewhere'\n";
    std::string result;
    restore(result);
    EXPECT_EQ(std::string::npos, ranScript().find("echo \"SPFILE=")) << "an init file already there";
    EXPECT_EQ("SPFILE='elsewhere'\n", rig::slurp(kHome + "/dbs/initorcl.ora"));
}

TEST_F(RestoreRig, AsmControlFilesNameTheirDiskGroups)
{
    // With ASM each control file name is cut to its disk group: '+DATA/orcl/controlfile/current.1'
    // becomes '+DATA'. The recovery area of the parameter file also returns in the script, as
    // '+RECO' where the plain case would set an empty value.
    db->setASMInstance(true);
    std::ofstream(kPfile) << "*.control_files='+DATA/orcl/controlfile/current.1','+RECO/orcl/controlfile/current.2'\n"
                             "*.db_recovery_file_dest='+RECO'\n";
    std::string result;
    restore(result);
    EXPECT_EQ("*.control_files='+DATA','+RECO'\n*.db_recovery_file_dest='+RECO'\n", rig::slurp(kPfile));
    EXPECT_NE(std::string::npos, ranScript().find("ALTER SYSTEM SET DB_RECOVERY_FILE_DEST ='+RECO' SCOPE=BOTH;"));
}

// A log image's mounts are its stem with "_<n>" (here twelve of them, the first the data
// mount): the restore catalogs the archived logs of each one but the data mount, and of no
// mount of another job whose name only begins alike.
TEST_F(RestoreRig, ArchiveLogsAreCatalogedFromTheImagesOwnMountsOnly)
{
    const std::string parent = "/srv/mnt";
    fs::remove_all(parent);
    // Job_50_1 shares the first characters of the stem and OldJob_5_3 contains it, so neither a
    // plain prefix test nor a substring search would pass.
    for (const char* mount : {"Job_5_1", "Job_5_2", "Job_5_10", "Job_5_11", "Job_50_1", "OldJob_5_3"})
        fs::create_directories(parent + "/" + mount + "/archivelog");
    const std::string data = parent + "/Job_5_1";
    fs::create_directories(data + "/datafile");
    std::ofstream(data + "/ORCL__backup.ora") << "*.db_name='ORCL'\n";
    // The control file lies on a log mount and not on the data mount, and its name goes on after
    // .ctl. It has to be found there, for without a control file the restore is refused and there
    // would be no script to read.
    std::ofstream(parent + "/Job_5_2/cf-D_ORCL-id_1234.ctl_20240101") << "controlfile\n";
    options->setDestination(data);
    options->setArchiveLogDestination(parent + "/Job_5");
    std::string result;
    restore(result);
    const std::string text = ranScript();
    std::string catalogued;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 19, "catalog start with ") == 0)
            catalogued += line + "\n";
    // The data mount comes first, from the destination, and is not listed again as a log mount.
    // The others follow in the order of their names as text, so 10 and 11 stand before 2.
    EXPECT_EQ("catalog start with '" + data + "/datafile' noprompt;\n"
              "catalog start with '" + data + "/archivelog' noprompt;\n"
              "catalog start with '" + parent + "/Job_5_10/archivelog' noprompt;\n"
              "catalog start with '" + parent + "/Job_5_11/archivelog' noprompt;\n"
              "catalog start with '" + parent + "/Job_5_2/archivelog' noprompt;\n",
              catalogued)
        << text;
    fs::remove_all(parent);
}

// The staging copy is the database owner's: while she swaps the parameter file with her
// link to a file only root may read, the restore shows in its log only what it rewrote.
TEST_F(RestoreRig, TheParameterFileShownIsNeverReadThroughTheOwnersLink)
{
    const struct passwd* pw = ::getpwnam("oracle");
    ASSERT_NE(nullptr, pw);
    // Uid and gid are copied out of the static buffer that getpwnam answers in, before another
    // lookup can overwrite it.
    planted::User owner;
    owner.uid = pw->pw_uid;
    owner.gid = pw->pw_gid;
    const std::string secret = "/srv/secret.ora";
    // It looks like a parameter file, so its contents would go through as one if it were read;
    // secret_param is the mark searched for in the log.
    planted::writeText(secret, "*.db_name='ORCL'\n*.secret_param='root only'\n", 0600);
    int seen = 0;
    // The outcome depends on where the swap falls between the restore's own steps, so one run
    // proves little. Thirty runs give the exchange many chances to land between a check and a
    // read.
    for (int run = 0; run < 30; ++run) {
        SetUp();
        ASSERT_EQ(0, ::symlink(secret.c_str(), (kStage + "/swap").c_str()));
        // The folder must belong to the owner for her to rename entries in it. It is done on every
        // run because SetUp makes the folder anew.
        planted::giveTo(kStage, owner);
        test_support::LogCapture log(KELDORA_DEBUG);
        {
            planted::ExchangeLoop swaps(owner, kPfile, kStage + "/swap");
            std::string result;
            // A refusal is a valid answer here, as the file may be a link at that moment, so the
            // return code is not tested.
            restore(result);
        }
        seen += log.has("RmanProxy.restoreDatabase pfile ") ? 1 : 0;
        ASSERT_FALSE(log.has("root only")) << "run " << run + 1;
    }
    fs::remove(secret);
    // How many of the runs got as far as logging the parameter file. It is recorded and not
    // asserted, because it varies with timing; a 0 would mean that the log check had nothing to
    // look at.
    RecordProperty("pfileShown", seen);
}

// The parameter file is made 0644 as it is rewritten: only a file of one name, the
// Oracle user's or root's, is taken, never one linked to a file of someone else.
TEST_F(RestoreRig, TheParameterFileIsRewrittenOnlyWhenItIsOneNameOfItsOwnersOwn)
{
    // getpwnam answers in one static buffer: each uid is copied out at once.
    const struct passwd* pw = ::getpwnam("oracle");
    ASSERT_NE(nullptr, pw);
    const uid_t oracleUid = pw->pw_uid;
    pw = ::getpwnam("grid");
    ASSERT_NE(nullptr, pw);
    const uid_t gridUid = pw->pw_uid;
    // Beside the staging folder and not in it, so SetUp does not remove it, and in the same tree,
    // since a hard link cannot cross file systems.
    const std::string keys = "/srv/stage/connector.keys";
    const std::string secret = "*.db_name='ORCL'\n*.use_large_pages='ONLY'\nKEY=root only\n";
    const struct {
        const char* what;
        uid_t owner;
        bool linked;
        bool rewritten;
    } cases[] = {
        {"root's", 0, false, true},
        {"the Oracle user's", oracleUid, false, true},
        {"another user's", gridUid, false, false},
        {"a hard link to a root-only file", 0, true, false},
        {"a hard link of the Oracle user's", oracleUid, true, false},
    };
    for (const auto& c : cases) {
        SetUp();
        if (c.linked) {
            // link() fails when the new name exists, so the file from SetUp has to go first.
            fs::remove(kPfile);
            planted::writeText(keys, secret, 0600);
            // The owner belongs to the file and not to a name, so the staging name shows the same
            // uid. The last row therefore passes an ownership check and can only be refused for
            // its link count.
            ASSERT_EQ(0, ::chown(keys.c_str(), c.owner, c.owner));
            ASSERT_EQ(0, ::link(keys.c_str(), kPfile.c_str())) << c.what;
        } else {
            ASSERT_EQ(0, ::chown(kPfile.c_str(), c.owner, c.owner));
        }
        const std::string before = rig::slurp(kPfile);
        std::string result;
        const int rc = restore(result);
        struct stat st;
        ASSERT_EQ(0, ::stat(kPfile.c_str(), &st));
        if (c.rewritten) {
            EXPECT_EQ(0, rc) << c.what << ": " << result;
            EXPECT_EQ(std::string::npos, rig::slurp(kPfile).find("use_large_pages")) << c.what;
        } else {
            EXPECT_NE(0, rc) << c.what;
            EXPECT_EQ("error: unable to rewrite parameter file " + kPfile, result) << c.what;
            EXPECT_EQ(before, rig::slurp(kPfile)) << c.what;
            // The mode is shared by all names of a file: making kPfile 0644 would open
            // connector.keys to everyone. It must still be 0600 for a linked file, and the 0644 it
            // was created with for the other refused one.
            EXPECT_EQ(c.linked ? 0600u : 0644u, st.st_mode & 07777) << c.what;
            // The refusal comes before the script, so production has not been stopped for a
            // restore that cannot go on.
            EXPECT_TRUE(allRuns().empty()) << c.what;
        }
        fs::remove(keys);
    }
}

// Each row spoils one precondition and leaves the rest in order, so the exact code and text show
// which check answered. All of them must answer before a script is written or a tool is started.
TEST_F(RestoreRig, RefusalsRunNothing)
{
    struct Case {
        const char* what;
        std::function<void(OracleInstance&, RmanBackupOptions&)> set;
        std::string user;
        int rc;
        std::string text;
    };
    // The codes differ by kind: 5752 for a home that is not set, 1 for a bad copy or option, -1
    // for a user who may not run the script. The quote and the blank in the two unsafe rows matter
    // because these values are put into shell and RMAN text.
    const std::vector<Case> cases = {
        {"no home", [](OracleInstance& d, RmanBackupOptions&) { d.setOracleHome(""); }, "oracle", 5752,
         "error: unable to get ORACLE_HOME for ORCL"},
        {"no pfile", [](OracleInstance&, RmanBackupOptions&) { fs::remove(kPfile); }, "oracle", 1,
         "error: unable to find parameter file from the backup directory " + kStage},
        {"no control file", [](OracleInstance&, RmanBackupOptions&) { fs::remove(kStage + "/cf-D_ORCL-id_1234.ctl"); },
         "oracle", 1, "error: failed to get controlfile from the backup"},
        // The script stops production first: copies it cannot restore from are refused before.
        {"no datafile copies", [](OracleInstance&, RmanBackupOptions&) { fs::remove_all(kStage + "/datafile"); },
         "oracle", 1, "error: no datafile copies in the backup directory " + kStage},
        {"unsafe destination", [](OracleInstance&, RmanBackupOptions& o) { o.setDestination("/srv/x';rm -rf /;'"); },
         "oracle", 1, "error: unsafe value in destination"},
        {"unsafe spfile path", [](OracleInstance&, RmanBackupOptions& o) { o.setSpfilepath("/tmp/a b"); }, "oracle", 1,
         "error: unsafe value in spfile path"},
        {"user not owning the home", [](OracleInstance&, RmanBackupOptions&) {}, "grid", -1,
         "error: grid does not own " + kHome},
    };
    for (const Case& c : cases) {
        SetUp();
        c.set(*db, *options);
        std::string result;
        EXPECT_EQ(c.rc, restore(result, "", c.user)) << c.what;
        // Compared whole and not searched, so no tool output may be mixed into a refusal.
        EXPECT_EQ(c.text, result) << c.what;
        EXPECT_TRUE(allRuns().empty()) << c.what;
        EXPECT_FALSE(fs::exists(kScript)) << c.what;
    }
}

TEST_F(RestoreRig, OpenDatabaseStopsAndStartsOnlyAfterSuccess)
{
    // Tracking comes back after the open, in a run of its own, where production kept its
    // file: one that cannot be made leaves the database open.
    const std::string folder = "/u01/oradata/ORCL";
    const std::string enable = "alter database enable block change tracking";
    // The rows differ in what is known of the tracking file. Managed files give a statement
    // without a name, a known file is named with reuse, and an unknown one gives no statement at
    // all. In the third row the statement is run and fails, yet openDatabase must still return 0.
    const struct {
        const char* what;
        bool omf;
        std::string file;  // what V$BLOCK_CHANGE_TRACKING said before the restore
        std::string statement;
        const char* status;
    } cases[] = {
        // No DB_CREATE_FILE_DEST here: ORA-19773.
        {"managed files", true, "", enable + ";", "DISABLED"},
        {"production's file", false, folder + "/ORCL.bct", enable + " using file '" + folder + "/ORCL.bct' reuse;",
         "ENABLED"},
        {"its folder gone", false, folder + "/gone/ORCL.bct",
         enable + " using file '" + folder + "/gone/ORCL.bct' reuse;", "DISABLED"},
        {"its file unknown", false, "", "", "DISABLED"},
    };
    for (const auto& c : cases) {
        SetUp();
        fs::create_directories(folder);
        ::chown(folder.c_str(), 54321, 54321);
        // Added again for each row, because tracking enabled by one row must not show as ENABLED
        // in the next.
        ctl("db add ORCL --home " + kHome + " --inst orcl");
        // Restored and recovered with a control file from the copy: mounted, to be opened
        // with RESETLOGS.
        std::string result;
        ASSERT_EQ(0, restore(result)) << result;
        ctl("journal reset");
        // Set only after the restore, so the restore script has no step that disables tracking and
        // the journal read below holds the open alone.
        db->setBctStatus("enabled");
        db->setUseOMF(c.omf);
        db->setBctFile(c.file);
        RMANProxy proxy(db, options);
        ASSERT_EQ(0, proxy.openDatabase("oracle", result)) << c.what << ": " << result;
        EXPECT_NE(std::string::npos, dbState().find("\"mode\":\"open\" \"running\":true")) << dbState();
        EXPECT_NE(std::string::npos, dbState().find("last open \"resetlogs\"")) << dbState();
        const std::string text = ranScript();
        EXPECT_NE(std::string::npos,
                  text.find("WHENEVER SQLERROR EXIT FAILURE\nalter database open resetlogs;\nexit;\nEOF`\n\nretval=$?"))
            << text;
        const auto runs = allRuns();
        // Counts runs, not statements. The search on the raw journal line works because single
        // quotes need no escape in JSON, so the statement stands there as written.
        EXPECT_EQ(c.statement.empty() ? 0 : 1,
                  std::count_if(runs.begin(), runs.end(),
                                [&](const std::string& r) { return r.find(enable) != std::string::npos; }))
            << c.what;
        if (!c.statement.empty()) {
            EXPECT_TRUE(std::any_of(runs.begin(), runs.end(),
                                    [&](const std::string& r) { return r.find(c.statement) != std::string::npos; }))
                << c.what;
        }
        const std::string show = sh("oraclesim ctl show db ORCL").out;
        // No record: tracking never changed, and ORCL was added without it.
        const size_t at = show.find("\"bct\":");
        const std::string status = at == std::string::npos ? "\"status\":\"DISABLED\"" : show.substr(at, show.find('}', at) - at);
        EXPECT_NE(std::string::npos, status.find(std::string("\"status\":\"") + c.status + "\"")) << c.what << ": " << show;
        // Where the file's place is unknown or cannot be used, none may be made in the home's dbs
        // folder instead.
        EXPECT_FALSE(fs::exists(kHome + "/dbs/ORCL.bct")) << c.what;
        EXPECT_FALSE(fs::exists("/kdr/kdr_scripts/openResetLog_ORCL.sh"));
    }
    fs::remove_all(folder);
    // Success: the database stopped and started again (SQL*Plus shutdown and startup).
    size_t before = allRuns().size();
    // The journal still holds the last row, whose tracking file was unknown and so added no run.
    // What exceeds the one run of the open is therefore the restart.
    EXPECT_GT(before, 1u);

    // A failed open, whatever its error number: SQL*Plus's exit code is one byte, so
    // ORA-00256 through SQL.SQLCODE would exit 0.
    for (const char* error : {"ORA-01139: RESETLOGS option only valid after an incomplete database recovery",
                              "ORA-00256: cannot translate archive destination string"}) {
        SetUp();
        ctl(std::string("fault add --tool sqlplus --match 'open resetlogs' --ora '") + error + "'");
        RMANProxy proxy(db, options);
        std::string result;
        EXPECT_NE(0, proxy.openDatabase("oracle", result)) << error;
        EXPECT_NE(std::string::npos, result.find(std::string("ERROR at line 1:\n") + error)) << result;
        // The single run is the open itself. Restarting after a failed open would change the state
        // an operator needs to look at.
        EXPECT_EQ(1u, allRuns().size()) << error << ": no stop or start after a failed open";
    }
    // Oracle's own refusal: a database that runs open on its own control file.
    SetUp();
    RMANProxy proxy(db, options);
    std::string result;
    EXPECT_NE(0, proxy.openDatabase("oracle", result));
    EXPECT_NE(std::string::npos, result.find("ORA-01531: a database already open by the instance")) << result;
    EXPECT_EQ(1u, allRuns().size());
    EXPECT_NE(std::string::npos, dbState().find("last open \"ORA-01531")) << dbState();
}

// The open ends with a restart: a database that then does not come up is no restored
// database, and the open says so with Oracle's reason.
TEST_F(RestoreRig, OpenDatabaseFailsWhenTheRestartAfterItFails)
{
    ctl("db add ORCL --home " + kHome + " --inst orcl");
    std::string result;
    ASSERT_EQ(0, restore(result)) << result;
    ctl("journal reset");
    // Added after the restore, whose script has startups of its own that the pattern would match.
    // The open by RESETLOGS contains no "startup", so it succeeds and only the restart is hit.
    ctl("fault add --tool sqlplus --match 'startup' --ora 'ORA-01078: failure in processing system parameters'");
    RMANProxy proxy(db, options);
    result.clear();
    EXPECT_NE(0, proxy.openDatabase("oracle", result));
    EXPECT_NE(std::string::npos, result.find("ORA-01078")) << result;
    EXPECT_EQ(std::string::npos, dbState().find("\"running\":true")) << dbState();
    // The fault has to go before the start, or ORCL would stay down for the tests that follow.
    ctl("fault clear");
    ctl("db stop ORCL");
    ctl("db start ORCL");
}

TEST_F(RestoreRig, InbandRecoveryCatalogsTheDatabasesFoldersOldestFirst)
{
    fs::create_directories("/srv/logs/Job_2/ORCL");
    fs::create_directories("/srv/logs/Job_1/ORCL");
    fs::create_directories("/srv/logs/Job_3/SALES");
    // The folders are made in the order 2, 1, 3 and dated afterwards, because creating a subfolder
    // changes the time of its parent. Job_3 holds only SALES, so it must be left out whatever its
    // date.
    sh("touch -d '2024-01-02' /srv/logs/Job_2; touch -d '2024-01-01' /srv/logs/Job_1; touch -d '2024-01-03' "
       "/srv/logs/Job_3");
    options->setArchiveLogDestination("/srv/logs/Job_");
    // As the in-band flow leaves it: stopped by the prepare, then mounted out of backup mode.
    const StoppedUntilTheEnd stopped;
    db->setOSAuth(true);
    ASSERT_EQ(0, db->mountEndBackup());
    ASSERT_NE(std::string::npos, sh("oraclesim ctl show db ORCL").out.find("\"mode\":\"mounted\""));
    RMANProxy proxy(db, options);
    std::string result;
    // An empty until time asks for complete recovery. The database must be mounted beforehand, as
    // asserted above, since this script has no mount step before its RMAN run.
    ASSERT_EQ(0, proxy.recoverInbandDatabase("", "oracle", "", "", false, result)) << result;
    EXPECT_NE(std::string::npos, dbState().find("\"running\":false last open \"open\"")) << dbState();
    // Unlike the restore script, this one is still on disk after the run and is read directly.
    const std::string text = rig::slurp("/kdr/kdr_scripts/inbandRecoverLog_ORCL.sh");
    EXPECT_NE(std::string::npos,
              text.find("NLS_DATE_FORMAT=\"yyyy-mm-dd hh24:mi:ss\"\nexport NLS_DATE_FORMAT\n"
                        "result=`$ORACLE_HOME/bin/rman target / log=" + kLog +
                        " append << EOF\nrun {\nallocate channel d0 device type disk;\n"
                        "allocate channel d1 device type disk;\n"
                        "catalog start with '/srv/logs/Job_1/archivelog' noprompt;\n"
                        "catalog start with '/srv/logs/Job_2/archivelog' noprompt;\nrecover database;\n"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("Job_3")) << text;
    // A complete recovery on the database's own control file: opened without RESETLOGS,
    // and a refused open fails the script, as does a shutdown that leaves it up.
    EXPECT_NE(std::string::npos,
              text.find("retval=$?\nif [ $retval -ne 0 ]; then\n   printf '%s\\n' \"$result\"\n   exit $retval\nfi\n\n"
                        "result=`NLS_LANG=AMERICAN_AMERICA.AL32UTF8 $ORACLE_HOME/bin/sqlplus / as sysdba << EOF\n"
                        "WHENEVER SQLERROR EXIT FAILURE\nalter database open;\nshutdown immediate;\nexit;\nEOF`\n"
                        "retval=$?\nif [ $retval -ne 0 ]; then\n   printf '%s\\n' \"$result\"\n   exit $retval\nfi\n\n"
                        "case \"$result\" in\n*\"ORACLE instance shut down.\"*) ;;\n"
                        "*) printf '%s\\n' \"$result\"; echo KDR_INSTANCE_STILL_UP; exit 1 ;;\nesac\nexit $retval"))
        << text;
    // The text is 12 characters long, so the script ends with it and has no newline after it.
    EXPECT_EQ(text.size() - 12, text.rfind("exit $retval"));

    RMANProxy logs(db, options);
    options->setArchiveLogDestination("");
    ctl("journal reset");
    // Same inputs, but here the script is only written for someone to run later; the empty journal
    // and the 0755 mode below are the two halves of that.
    EXPECT_EQ(0, logs.recoveryLogs("", "oracle", "", false, result));
    EXPECT_TRUE(allRuns().empty()) << "written, not run";
    const std::string rl = rig::slurp("/kdr/kdr_scripts/recoveryLog_ORCL.sh");
    EXPECT_NE(std::string::npos, rl.find("restore controlfile from '" + kStage +
                                         "/cf-D_ORCL-id_1234.ctl';alter database mount;\n\n}\n"))
        << rl;
    EXPECT_EQ(0755u, static_cast<unsigned>(fs::status("/kdr/kdr_scripts/recoveryLog_ORCL.sh").permissions()));
}

// The log image's mounts as the restore names them (its stem, cut at the last "_"): a
// mount of another job whose name only begins alike holds the database's folder too, and
// is not the image's.
TEST_F(RestoreRig, InbandRecoveryCatalogsNoMountOfAnotherJob)
{
    const std::string parent = "/srv/inband";
    fs::remove_all(parent);
    for (const char* mount : {"Job_5_1", "Job_5_2", "Job_50_1", "Job_5x"})
        fs::create_directories(parent + "/" + mount + "/ORCL");
    // The dates alternate between the image and the other jobs: ordered by age alone, Job_50_1
    // would come between Job_5_1 and Job_5_2. The expected text is one unbroken piece, so a
    // foreign mount between them would break it.
    sh("touch -d '2024-01-01' " + parent + "/Job_5_1; touch -d '2024-01-02' " + parent + "/Job_50_1; touch -d "
       "'2024-01-03' " + parent + "/Job_5_2; touch -d '2024-01-04' " + parent + "/Job_5x");
    // The stem comes without its underscore, so Job_5x is a real trial: it begins with the stem
    // and differs only in what follows.
    options->setArchiveLogDestination(parent + "/Job_5");
    const StoppedUntilTheEnd stopped;
    db->setOSAuth(true);
    ASSERT_EQ(0, db->mountEndBackup());
    RMANProxy proxy(db, options);
    std::string result;
    proxy.recoverInbandDatabase("", "oracle", "", "", false, result);
    const std::string text = rig::slurp("/kdr/kdr_scripts/inbandRecoverLog_ORCL.sh");
    EXPECT_NE(std::string::npos, text.find("allocate channel d1 device type disk;\n"
                                           "catalog start with '" + parent + "/Job_5_1/archivelog' noprompt;\n"
                                           "catalog start with '" + parent + "/Job_5_2/archivelog' noprompt;\n"
                                           "recover database;\n"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("Job_50_1")) << text;
    EXPECT_EQ(std::string::npos, text.find("Job_5x")) << text;
    fs::remove_all(parent);
}

TEST_F(RestoreRig, InbandRecoveryOpensAsItsRecoveryLeavesTheDatabase)
{
    // Joins the kind of recovery to the open it calls for. An until time stops short of the last
    // change, so Oracle demands RESETLOGS; without one the database opens as it is and its logs
    // continue.
    struct Case {
        const char* what;
        std::string until;
        const char* fault;  // an Oracle error for the open, or none
        int rc;
        std::string open;   // the open statement of the script
        std::string state;  // what the stand-in's database went through
        const char* profile = nullptr;  // the owner's login settings, or none
    };
    // SQL*Plus speaks the language of the owner's NLS_LANG.
    const char* const german = "NLS_LANG=GERMAN_GERMANY.WE8ISO8859P1; export NLS_LANG\n";
    // The last row checks that the script sets its own NLS_LANG. It looks for "ORACLE instance
    // shut down." in SQL*Plus's output, and in German that line would not be found and a finished
    // recovery would count as failed.
    const std::vector<Case> cases = {
        {"complete recovery", "", nullptr, 0, "alter database open;", "\"running\":false last open \"open\""},
        {"to a point in time", "1600000000000", nullptr, 0, "alter database open resetlogs;",
         "\"running\":false last open \"resetlogs\""},
        {"open refused", "1600000000000", "ORA-01194: file 1 needs more recovery to be consistent", -1,
         "alter database open resetlogs;", "\"mode\":\"mounted\" \"running\":true"},
        {"complete recovery, German messages", "", nullptr, 0, "alter database open;",
         "\"running\":false last open \"open\"", german},
    };
    const std::string profile = "/u01/home/oracle/.profile";
    const bool hadProfile = fs::exists(profile);
    // The profile belongs to the host's oracle account, not to the test, so its text is kept and
    // put back after the loop, or the file removed if there was none.
    const std::string kept = rig::slurp(profile);
    for (const Case& c : cases) {
        SetUp();
        const StoppedUntilTheEnd stopped;
        // Opening the stream truncates the file, so a row without a profile runs with an empty one
        // and not with that of the row before.
        std::ofstream(profile) << (c.profile ? c.profile : "");
        ctl("journal reset");
        db->setOSAuth(true);
        ASSERT_EQ(0, db->mountEndBackup()) << c.what;
        // The pattern is the open statement, so RMAN's recovery goes through and only the open is
        // refused. The script then exits before the shutdown, which is why the expected state is
        // mounted and running.
        if (c.fault)
            ctl(std::string("fault add --tool sqlplus --match 'alter database open' --ora '") + c.fault + "'");
        RMANProxy proxy(db, options);
        std::string result;
        EXPECT_EQ(c.rc, proxy.recoverInbandDatabase(c.until, "oracle", "", "", false, result)) << c.what << ": " << result;
        if (c.fault) {
            EXPECT_NE(std::string::npos, result.find(c.fault)) << c.what << ": " << result;
        }
        const std::string text = rig::slurp("/kdr/kdr_scripts/inbandRecoverLog_ORCL.sh");
        EXPECT_NE(std::string::npos, text.find("WHENEVER SQLERROR EXIT FAILURE\n" + c.open + "\nshutdown immediate;\n"))
            << c.what << "\n" << text;
        EXPECT_NE(std::string::npos, dbState().find(c.state)) << c.what << ": " << dbState();
    }
    if (hadProfile)
        std::ofstream(profile) << kept;
    else
        fs::remove(profile);
}

// A recovery time that names no instant is refused before anything runs or is written:
// without an until time RMAN recovers to the end of the logs, past the point asked for.
TEST_F(RestoreRig, AnUntilTimeThatNamesNoInstantIsRefused)
{
    const std::string refused = "error: the recovery time names no point in time";
    // No number, one beyond 64 bits, a negative one, and blanks. The blanks must not pass for an
    // empty time, which stands for complete recovery.
    const char* const times[] = {"abc", "99999999999999999999999", "-1600000000000", "  "};
    for (const char* time : times) {
        SCOPED_TRACE(time);
        SetUp();
        const StoppedUntilTheEnd stopped;
        db->setOSAuth(true);
        ASSERT_EQ(0, db->mountEndBackup());
        fs::remove("/kdr/kdr_scripts/inbandRecoverLog_ORCL.sh");
        // Earlier tests leave this script behind; it has to be gone for the later check that the
        // refusal wrote none.
        fs::remove("/kdr/kdr_scripts/recoveryLog_ORCL.sh");
        // After the mount, which works on the database through tools of its own, so the empty
        // journal below speaks of the three refused calls alone.
        ctl("journal reset");
        std::string result;
        EXPECT_NE(0, RMANProxy(db, options).recoverInbandDatabase(time, "oracle", "", "", false, result));
        EXPECT_EQ(refused, result);
        EXPECT_NE(std::string::npos, dbState().find("\"mode\":\"mounted\"")) << dbState();
        // The three calls answer with the same text, so a result left from the one before would
        // pass the next comparison.
        result.clear();
        EXPECT_NE(0, RMANProxy(db, options).recoveryLogs(time, "oracle", "", false, result));
        EXPECT_EQ(refused, result);
        EXPECT_FALSE(fs::exists("/kdr/kdr_scripts/recoveryLog_ORCL.sh"));
        result.clear();
        EXPECT_NE(0, restore(result, time));
        EXPECT_EQ(refused, result);
        EXPECT_TRUE(allRuns().empty());
        EXPECT_FALSE(fs::exists(kScript));
    }
    // The source zone's offset or daylight hour taking the instant past 64 bits: the sum
    // must not wrap round to a time in 1970.
    const struct {
        const char* zone;
        bool dst;
    } zones[] = {{"GMT+0530", false}, {"GMT", true}};
    for (const auto& z : zones) {
        SCOPED_TRACE(z.zone);
        SetUp();
        const StoppedUntilTheEnd stopped;
        db->setOSAuth(true);
        ASSERT_EQ(0, db->mountEndBackup());
        fs::remove("/kdr/kdr_scripts/recoveryLog_ORCL.sh");
        ctl("journal reset");
        // The largest unsigned 64-bit number, which is itself still readable as one. In
        // milliseconds GMT+0530 adds 19800000, and a sum that wrapped would be 19799999, or
        // 05:29:59 on 1 January 1970; the daylight hour would give 00:59:59.
        const char* const time = "18446744073709551615";
        std::string result;
        EXPECT_NE(0, RMANProxy(db, options).recoverInbandDatabase(time, "oracle", z.zone, "", z.dst, result));
        EXPECT_EQ(refused, result);
        EXPECT_NE(std::string::npos, dbState().find("\"mode\":\"mounted\"")) << dbState();
        result.clear();
        EXPECT_NE(0, RMANProxy(db, options).recoveryLogs(time, "oracle", z.zone, z.dst, result));
        EXPECT_EQ(refused, result);
        EXPECT_FALSE(fs::exists("/kdr/kdr_scripts/recoveryLog_ORCL.sh"));
    }
}

// The recovery time is the appliance's UTC instant; the database reads the until time in
// the source host's zone, whatever the agent's own zone is.
TEST_F(RestoreRig, InbandRecoveryAndLogScriptReadTheUntilTimeInTheSourceZone)
{
    struct Case {
        const char* zone;
        bool dst;
        const char* until;  // 1600000000000 is 2020-09-13 12:26:40 UTC
    };
    // The offset is added to the UTC instant and daylight time adds one more hour: 12:26:40 plus
    // 5:30 is 17:56:40, and minus 8 plus 1 is 05:26:40. The agent's zone, set to Tokyo below,
    // would give 21:26:40, which matches no row.
    const Case cases[] = {
        {"GMT+0000", false, "2020-09-13 12:26:40"},
        {"GMT+0530", false, "2020-09-13 17:56:40"},
        {"GMT-0800", true, "2020-09-13 05:26:40"},
    };
    // The agent's own zone is none of them.
    const char* saved = std::getenv("TZ");
    // A copy, because the pointer from getenv may not outlive the setenv that follows. Afterwards
    // saved only tells whether TZ was set at all.
    const std::string before = saved ? saved : "";
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    // Restores the zone in its destructor, so a failed ASSERT does not leave the rest of the
    // process in Tokyo's time. An unset TZ is unset again, as an empty one would mean UTC and not
    // the host's default.
    struct PutBack {
        const char* saved;
        std::string before;
        ~PutBack()
        {
            if (saved)
                ::setenv("TZ", before.c_str(), 1);
            else
                ::unsetenv("TZ");
            ::tzset();
        }
    } putBack{saved, before};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        SetUp();
        const StoppedUntilTheEnd stopped;
        db->setOSAuth(true);
        ASSERT_EQ(0, db->mountEndBackup());
        const std::string until = std::string("set until time \"to_date('") + c.until + "', 'yyyy-mm-dd hh24:mi:ss')\";";
        RMANProxy proxy(db, options);
        std::string result;
        EXPECT_EQ(0, proxy.recoverInbandDatabase("1600000000000", "oracle", c.zone, "", c.dst, result)) << result;
        const std::string text = rig::slurp("/kdr/kdr_scripts/inbandRecoverLog_ORCL.sh");
        EXPECT_NE(std::string::npos, text.find(until)) << text;

        options->setArchiveLogDestination("");
        RMANProxy logs(db, options);
        EXPECT_EQ(0, logs.recoveryLogs("1600000000000", "oracle", c.zone, c.dst, result)) << result;
        const std::string rl = rig::slurp("/kdr/kdr_scripts/recoveryLog_ORCL.sh");
        // Only the start of the clause is compared, up to the time itself, as the point is that
        // both scripts name the same moment for the same zone.
        EXPECT_NE(std::string::npos, rl.find(std::string("set until time \"to_date('") + c.until)) << rl;
    }
}
