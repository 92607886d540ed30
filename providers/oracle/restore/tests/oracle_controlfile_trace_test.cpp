// The control-file creation script made from a saved control-file trace: the rewritten
// statement, the data disk group, and how the script file is written.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "providers/oracle/restore/OracleControlFileTrace.h"
#include "providers/oracle/restore/tests/RestoreTestSupport.h"

using namespace oracle_restore;
using restore_test::InstallDir;
using unix_test::TempDir;

namespace {

// A trace as the database writes it: both statements, comments, and the commands
// around them.
const char* const kTrace =
    "-- The following are current System-scope REDO Log Archival related\n"
    "-- parameters and can be included in the database initialization file.\n"
    "--\n"
    "-- LOG_ARCHIVE_DEST=''\n"
    "\n"
    "--     Set #1. NORESETLOGS case\n"
    "STARTUP NOMOUNT\n"
    "CREATE CONTROLFILE REUSE DATABASE \"ORCL\" NORESETLOGS  ARCHIVELOG\n"
    "    MAXLOGFILES 16\n"
    "    MAXDATAFILES 100\n"
    "LOGFILE\n"
    "  GROUP 1 '+DATA/ORCL/ONLINELOG/group_1.262.1' SIZE 200M BLOCKSIZE 512,\n"
    "  GROUP 2 '+DATA/ORCL/ONLINELOG/group_2.263.1' SIZE 200M BLOCKSIZE 512\n"
    "-- STANDBY LOGFILE\n"
    "DATAFILE\n"
    "  '+DATA/ORCL/DATAFILE/system.256.1',\n"
    "  '+DATA/ORCL/DATAFILE/sysaux.257.1'\n"
    "CHARACTER SET AL32UTF8\n"
    ";\n"
    "RECOVER DATABASE\n"
    "ALTER DATABASE OPEN;\n"
    "--     Set #2. RESETLOGS case\n"
    "STARTUP NOMOUNT\n"
    "CREATE CONTROLFILE REUSE DATABASE \"ORCL\" RESETLOGS  ARCHIVELOG\n"
    "DATAFILE\n"
    "  '+OTHER/ORCL/DATAFILE/system.256.1'\n"
    "CHARACTER SET AL32UTF8\n"
    ";\n";

const char* const kScript =
    "CREATE CONTROLFILE SET DATABASE \"CLN\" RESETLOGS  ARCHIVELOG\n"
    "    MAXLOGFILES 16\n"
    "    MAXDATAFILES 100\n"
    "LOGFILE\n"
    "  GROUP 1 '+DATA_1/ORCL/ONLINELOG/group_1.262.1' SIZE 200M BLOCKSIZE 512,\n"
    "  GROUP 2 '+DATA_1/ORCL/ONLINELOG/group_2.263.1' SIZE 200M BLOCKSIZE 512\n"
    "DATAFILE\n"
    "  '+DATA_1/ORCL/DATAFILE/system.256.1',\n"
    "  '+DATA_1/ORCL/DATAFILE/sysaux.257.1'\n"
    "CHARACTER SET AL32UTF8\n"
    ";\n";

std::string firstLine(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

}  // namespace

TEST(ControlFileScript, TypicalTraceBecomesTheFirstStatementRenamed)
{
    std::string datadg = "unchanged";
    EXPECT_EQ(kScript, controlFileScript(kTrace, {{"data", "data_1"}}, "", "ORCL", "CLN", datadg));
    EXPECT_EQ("+DATA", datadg) << "the backup-time name";
}

TEST(ControlFileScript, StatementLineRewrittenOnlyWhenTheNameChanges)
{
    const struct {
        const char* oldpsid;
        const char* olddbname;
        const char* newsid;
        const char* line;
        const char* expected;
    } cases[] = {
        {"", "ORCL", "orcl", "CREATE CONTROLFILE REUSE DATABASE \"ORCL\" NORESETLOGS  ARCHIVELOG",
         "CREATE CONTROLFILE REUSE DATABASE \"ORCL\" NORESETLOGS  ARCHIVELOG"},
        {"PRIM", "STBY", "CLN", "CREATE CONTROLFILE REUSE DATABASE \"PRIM\" NORESETLOGS ARCHIVELOG -- STBY",
         "CREATE CONTROLFILE SET DATABASE \"CLN\" RESETLOGS ARCHIVELOG -- STBY"},
        {"", "orcl", "cln", "CREATE CONTROLFILE REUSE DATABASE \"ORCL\" NORESETLOGS",
         "CREATE CONTROLFILE SET DATABASE \"CLN\" RESETLOGS"},
        // A name that is also a piece of a keyword: only the quoted name changes.
        {"", "DATA", "CLN", "CREATE CONTROLFILE REUSE DATABASE \"DATA\" NORESETLOGS NOARCHIVELOG",
         "CREATE CONTROLFILE SET DATABASE \"CLN\" RESETLOGS NOARCHIVELOG"},
        {"", "BASE", "NEW", "CREATE CONTROLFILE REUSE DATABASE \"BASE\" NORESETLOGS",
         "CREATE CONTROLFILE SET DATABASE \"NEW\" RESETLOGS"},
        // New and old names holding the keywords stay whole.
        {"", "PROD", "reusedb", "CREATE CONTROLFILE REUSE DATABASE \"PROD\" NORESETLOGS  ARCHIVELOG",
         "CREATE CONTROLFILE SET DATABASE \"REUSEDB\" RESETLOGS  ARCHIVELOG"},
        {"", "REUSE", "NORESET", "CREATE CONTROLFILE REUSE DATABASE \"REUSE\" NORESETLOGS",
         "CREATE CONTROLFILE SET DATABASE \"NORESET\" RESETLOGS"},
        {"", "PROD", "NORESETLOGS", "CREATE CONTROLFILE REUSE DATABASE \"PROD\" NORESETLOGS",
         "CREATE CONTROLFILE SET DATABASE \"NORESETLOGS\" RESETLOGS"},
    };
    for (const auto& c : cases) {
        std::string datadg;
        const std::string trace = std::string(c.line) + "\nLOGFILE '+DATA/x'\n";
        const std::string script = controlFileScript(trace, {}, c.oldpsid, c.olddbname, c.newsid, datadg);
        EXPECT_EQ(c.expected, firstLine(script)) << c.line;
        EXPECT_NE(std::string::npos, script.find("LOGFILE '+DATA/x'\n")) << "no rename without a mapping";
    }
}

TEST(ControlFileScript, EndsAndDataDiskGroups)
{
    const struct {
        const char* trace;
        const char* script;
        const char* datadg;
    } cases[] = {
        // A closing line that already ends in ";" gets no extra line; trailing blanks go.
        {"CREATE CONTROLFILE REUSE DATABASE \"ORCL\"\nCHARACTER SET AL32UTF8;  \t\nX\n",
         "CREATE CONTROLFILE REUSE DATABASE \"ORCL\"\nCHARACTER SET AL32UTF8;\n", "kept"},
        // No closing line: the statement up to the end, no ";".
        {"CREATE CONTROLFILE REUSE DATABASE \"ORCL\"\nDATAFILE\n  '+DG/a'\n",
         "CREATE CONTROLFILE REUSE DATABASE \"ORCL\"\nDATAFILE\n  '+DG/a'\n", "+DG"},
        // Data files on a file system: nothing to take.
        {"CREATE CONTROLFILE REUSE DATABASE \"ORCL\"\nDATAFILE\n  '/u01/oradata/ORCL/system01.dbf'\nCHARACTER SET US7ASCII\n",
         "CREATE CONTROLFILE REUSE DATABASE \"ORCL\"\nDATAFILE\n  '/u01/oradata/ORCL/system01.dbf'\nCHARACTER SET "
         "US7ASCII\n;\n",
         "kept"},
        // A "/" before the "+", or none at all: the rest of the line from the "+".
        {"CREATE CONTROLFILE REUSE DATABASE \"ORCL\"\nDATAFILE\n  '/x' '+DG'\n", nullptr, "+DG'"},
        {"CREATE CONTROLFILE REUSE DATABASE \"ORCL\"\nDATAFILE\n  '+DG'\n", nullptr, "+DG'"},
        // Indented keywords are clause lines; nothing before the statement counts.
        {"DATAFILE\n  '+EARLY/a'\nCREATE CONTROLFILE REUSE DATABASE \"ORCL\"\n  CHARACTER SET X\n  DATAFILE\n  '+LATE/b'\n",
         "CREATE CONTROLFILE REUSE DATABASE \"ORCL\"\n  CHARACTER SET X\n  DATAFILE\n  '+LATE/b'\n", "kept"},
        // No statement at all.
        {"-- nothing\nSTARTUP NOMOUNT\n", "", "kept"},
    };
    for (const auto& c : cases) {
        std::string datadg = "kept";
        const std::string script = controlFileScript(c.trace, {}, "", "ORCL", "ORCL", datadg);
        if (c.script) {
            EXPECT_EQ(c.script, script) << c.trace;
        }
        EXPECT_EQ(c.datadg, datadg) << c.trace;
    }
}

TEST(ControlFileTraceFile, ScriptWrittenBesideTheChosenTrace)
{
    InstallDir install;
    const std::string folder = install.touch() + "/CFG";
    install.put("touch/CFG/controlfile.trace", "CREATE CONTROLFILE REUSE DATABASE \"FALLBACK\"\n");

    std::string path, datadg;
    EXPECT_EQ(0, createControlFileTrace({{"data", "data_1"}}, "CFG", "", "ORCL", "ORCL", "CLN", path, datadg));
    EXPECT_EQ(folder + "/controlfile.trace.sql", path);
    EXPECT_EQ("CREATE CONTROLFILE SET DATABASE \"FALLBACK\"\n", TempDir::read(path)) << "only a quoted ORCL is renamed";

    install.put("touch/CFG/ORCL_controlfile.trace", kTrace);
    // An older, longer script is truncated.
    install.put("touch/CFG/ORCL_controlfile.trace.sql", std::string(4096, 'x'));
    ::chmod((folder + "/ORCL_controlfile.trace.sql").c_str(), 0600);
    EXPECT_EQ(0, createControlFileTrace({{"data", "data_1"}}, "CFG", "", "ORCL", "ORCL", "CLN", path, datadg));
    EXPECT_EQ(folder + "/ORCL_controlfile.trace.sql", path);
    EXPECT_EQ(kScript, TempDir::read(path));
    EXPECT_EQ("+DATA", datadg);
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);

    // Without any trace an empty script is still written.
    std::filesystem::create_directories(install.touch() + "/EMPTY");
    EXPECT_EQ(0, createControlFileTrace({}, "EMPTY", "", "ORCL", "ORCL", "CLN", path, datadg));
    EXPECT_EQ(install.touch() + "/EMPTY/controlfile.trace.sql", path);
    EXPECT_TRUE(restore_test::exists(path));
    EXPECT_EQ("", TempDir::read(path));
}

TEST(ControlFileTraceFile, NeitherLinksNorOtherFilesAreWrittenThrough)
{
    InstallDir install;
    TempDir elsewhere;
    const std::string victim = elsewhere.write("victim", "keep");
    const std::string folder = install.touch() + "/CFG";
    install.put("touch/CFG/ORCL_controlfile.trace", kTrace);
    std::string path, datadg;

    // A link in the script's place stays a link and its target is untouched.
    ASSERT_EQ(0, ::symlink(victim.c_str(), (folder + "/ORCL_controlfile.trace.sql").c_str()));
    createControlFileTrace({}, "CFG", "", "ORCL", "ORCL", "CLN", path, datadg);
    EXPECT_EQ("keep", TempDir::read(victim));
    ::unlink((folder + "/ORCL_controlfile.trace.sql").c_str());

    // A hard link there to a file of someone else's keeps that file as it was.
    ASSERT_EQ(0, ::chmod(victim.c_str(), 0600));
    ASSERT_EQ(0, ::link(victim.c_str(), (folder + "/ORCL_controlfile.trace.sql").c_str()));
    createControlFileTrace({}, "CFG", "", "ORCL", "ORCL", "CLN", path, datadg);
    EXPECT_EQ("keep", TempDir::read(victim));
    struct stat st;
    ASSERT_EQ(0, ::stat(victim.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_NE(std::string::npos, TempDir::read(folder + "/ORCL_controlfile.trace.sql").find("CREATE CONTROLFILE"));
    ::unlink((folder + "/ORCL_controlfile.trace.sql").c_str());

    // A folder or a fifo there is left alone (and the fifo does not hold the call).
    std::filesystem::create_directory(folder + "/ORCL_controlfile.trace.sql");
    createControlFileTrace({}, "CFG", "", "ORCL", "ORCL", "CLN", path, datadg);
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/ORCL_controlfile.trace.sql"));
    std::filesystem::remove(folder + "/ORCL_controlfile.trace.sql");
    ASSERT_EQ(0, ::mkfifo((folder + "/ORCL_controlfile.trace.sql").c_str(), 0600));
    createControlFileTrace({}, "CFG", "", "ORCL", "ORCL", "CLN", path, datadg);
    EXPECT_TRUE(std::filesystem::is_fifo(folder + "/ORCL_controlfile.trace.sql"));

    // A linked trace is not read; a linked configuration folder is not entered.
    const std::string secret = elsewhere.write("secret", "CREATE CONTROLFILE REUSE DATABASE \"SECRET\"\n");
    std::filesystem::create_directories(install.touch() + "/LINKED");
    ASSERT_EQ(0, ::symlink(secret.c_str(), (install.touch() + "/LINKED/ORCL_controlfile.trace").c_str()));
    createControlFileTrace({}, "LINKED", "", "ORCL", "ORCL", "CLN", path, datadg);
    EXPECT_EQ("", TempDir::read(path));
    ASSERT_EQ(0, ::symlink(elsewhere.path().c_str(), (install.touch() + "/OUT").c_str()));
    createControlFileTrace({}, "OUT", "", "secret", "ORCL", "CLN", path, datadg);
    EXPECT_FALSE(restore_test::exists(elsewhere.file("controlfile.trace.sql")));
}

TEST(ControlFileTraceFile, NamesThatAreNotPlainTouchNothing)
{
    InstallDir install;
    install.put("touch/controlfile.trace", kTrace);
    install.put("touch/CFG/controlfile.trace", kTrace);
    for (const auto& [configloc, sid] : {std::pair<const char*, const char*>{"..", "ORCL"}, {"CFG/..", "ORCL"},
                                         {"", "ORCL"}, {"CFG", "../x"}, {"CFG", ""}}) {
        std::string path = "stale", datadg = "kept";
        EXPECT_EQ(0, createControlFileTrace({}, configloc, "", sid, "ORCL", "CLN", path, datadg));
        EXPECT_EQ("", path) << configloc << " " << sid;
        EXPECT_EQ("kept", datadg);
    }
    EXPECT_FALSE(restore_test::exists(install.path() + "/controlfile.trace.sql"));
    EXPECT_FALSE(restore_test::exists(install.touch() + "/controlfile.trace.sql"));
    EXPECT_FALSE(restore_test::exists(install.touch() + "/CFG/controlfile.trace.sql"));
}
