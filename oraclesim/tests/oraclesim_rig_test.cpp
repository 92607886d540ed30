// The stand-in itself on the rig: every ctl form and its errors, fake processes as ps,
// pwdx and pargs show them, the tools' logins and answers, and fault rules.

#include <gtest/gtest.h>

#include "oraclesim/tests/RigSupport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

using rig::sh;
using rig::slurp;
using Result = rig::Run;

const char* const kHome = "/u01/app/oracle/product/12";

class OracleSim : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (::geteuid() != 0 || sh("command -v oraclesim").exit != 0)
            return;
        sh(std::string("oraclesim ctl home add ") + kHome + " --owner oracle --version 12.2.0.1.0 --base /u01/app/oracle");
        sh(std::string("oraclesim ctl db add ORCL --home ") + kHome +
           " --inst ORCL1,ORCL2@othernode --tz Europe/Paris --user system --password pw1 --set dmon=1"
           " --set 'select status from v$instance=OPEN' --set bigsum.sql=12345678901 --set longrow.sql=" +
           std::string(200, 'x') + " --set half.sql=1234.5");
    }
    void SetUp() override
    {
        if (::geteuid() != 0 || sh("command -v oraclesim").exit != 0)
            GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
        sh("oraclesim ctl journal reset; oraclesim ctl fault clear; oraclesim ctl easy clear");
    }
    static Result sqlplus(const std::string& input, const std::string& sid = "ORCL1", const std::string& env = "")
    {
        return sh("printf '%s' '" + input + "' | su oracle -c '" + env + " ORACLE_SID=" + sid + " ORACLE_HOME=" + kHome +
                  " " + kHome + "/bin/sqlplus -S -L /nolog'");
    }
};

// Whether a process waits for a lock of the file with inode ino: /proc/locks shows each
// waiter with "->".
bool lockAwaited(ino_t ino)
{
    std::istringstream in(slurp("/proc/locks"));
    const std::string file = ":" + std::to_string(ino) + " ";
    for (std::string line; std::getline(in, line);)
        if (line.find("->") != std::string::npos && line.find(file) != std::string::npos)
            return true;
    return false;
}

}  // namespace

TEST_F(OracleSim, ControlFormsAndTheirErrors)
{
    const struct {
        const char* args;
        int exit;
    } cases[] = {
        {"", 2},
        {"bogus", 2},
        {"home add relative --owner oracle --version 1", 2},
        {"home add /u01/x --version 1", 2},
        {"home add /u01/x --owner nobody_kdr --version 1", 1},
        {"db add BAD/NAME --home /u01/app/oracle/product/12", 2},
        {"db add NEW --home /u01/none", 1},
        {"db add NEW --home /u01/app/oracle/product/12 --user u", 2},
        {"db add NEW --home /u01/app/oracle/product/12 --set novalue", 2},
        {"db start NOSUCH", 1},
        {"db stop NOSUCH", 1},
        {"db start", 2},
        {"proc start --user oracle ora_x", 2},
        {"proc start --user nobody_kdr --cwd / ora_x", 1},
        {"proc start --user oracle --ruser nobody_kdr --cwd / ora_x", 1},
        {"proc stop 1", 1},
        {"proc stop abc", 2},
        {"helpers sideways", 2},
        {"fault add --match x", 2},
        {"fault add --tool sqlplus --match '('", 2},
        {"fault add --tool sqlplus --times x", 2},
        {"fault clear extra", 2},
        {"show db NOSUCH", 1},
        {"show nothing", 2},
        {"journal rewind", 2},
        {"easy", 2},
        {"easy no-such-behaviour", 1},
        {"realism numwidth off", 2},
        {"profile-echo loud", 2},
        {"noise on extra", 2},
        {"show", 0},
        {"show db ORCL", 0},
        {"show journal", 0},
        {"journal reset", 0},
    };
    for (const auto& c : cases) {
        Result r = sh(std::string("oraclesim ctl ") + c.args);
        EXPECT_EQ(c.exit, r.exit) << c.args << ": " << r.out;
        if (c.exit == 2) {
            EXPECT_NE(std::string::npos, r.out.find("usage:")) << c.args;
        }
    }
    Result show = sh("oraclesim ctl show db ORCL");
    EXPECT_EQ(std::string::npos, show.out.find("pw1")) << show.out;
    EXPECT_EQ(std::string::npos, sh("oraclesim ctl show").out.find("pw1"));
}

TEST_F(OracleSim, HomeLayout)
{
    struct stat st;
    for (const char* sub : {"", "/bin", "/dbs", "/lib", "/inventory/ContentsXML"}) {
        ASSERT_EQ(0, ::stat((std::string(kHome) + sub).c_str(), &st)) << sub;
        EXPECT_EQ(54321u, st.st_uid) << sub;
        EXPECT_EQ(0755u, st.st_mode & 07777) << sub;
    }
    for (const char* tool : {"sqlplus", "rman", "srvctl", "crsctl", "asmcmd", "kfed"}) {
        char target[256] = {};
        ASSERT_GT(::readlink((std::string(kHome) + "/bin/" + tool).c_str(), target, sizeof target - 1), 0) << tool;
        EXPECT_STREQ("/var/lib/oraclesim/bin/oraclesim", target);
    }
    EXPECT_NE(std::string::npos,
              slurp(std::string(kHome) + "/inventory/ContentsXML/oraclehomeproperties.xml")
                  .find("<PROPERTY NAME=\"ORACLE_BASE\" VAL=\"/u01/app/oracle\"/>"));
    EXPECT_NE(0, ::stat((std::string(kHome) + "/nls/data").c_str(), &st)) << "no --nls";
}

TEST_F(OracleSim, FakeProcessesAsTheHostToolsShowThem)
{
    ASSERT_EQ(0, sh("oraclesim ctl db start ORCL").exit);
    Result ps = sh("ps -eo user,args | grep ora_ | grep -v grep");
    EXPECT_NE(std::string::npos, ps.out.find("oracle   ora_pmon_ORCL1")) << ps.out;
    EXPECT_NE(std::string::npos, ps.out.find("ora_dmon_ORCL1")) << ps.out;
    EXPECT_EQ(std::string::npos, ps.out.find("ORCL2")) << "the other node's instance runs elsewhere";
    const std::string pid = sh("pgrep -x -f ora_pmon_ORCL1").out;
    ASSERT_FALSE(pid.empty());
    const std::string p = pid.substr(0, pid.find('\n'));
    EXPECT_EQ(p + ": " + kHome + "/dbs\n", sh("pwdx " + p).out);
    EXPECT_EQ(p + ":\tora_pmon_ORCL1\nenvp[0]: TZ=Europe/Paris\n", sh("pargs -e " + p).out);
    EXPECT_EQ(0, sh("oraclesim ctl db start ORCL").exit) << "starting a running database changes nothing";
    EXPECT_EQ(p + "\n", sh("pgrep -x -f ora_pmon_ORCL1").out);

    Result started = sh("oraclesim ctl proc start --user grid --cwd /u01 --env A=1 --env 'B=two words' tnslsnr LISTENER -inherit");
    ASSERT_EQ(0, started.exit) << started.out;
    const std::string lp = started.out.substr(0, started.out.find('\n'));
    EXPECT_EQ(lp + ":\ttnslsnr LISTENER -inherit\nenvp[0]: A=1\nenvp[1]: B=two words\n", sh("pargs -e " + lp).out);
    EXPECT_EQ(lp + ": /u01\n", sh("pwdx " + lp).out);
    EXPECT_NE(std::string::npos, sh("ps -o user= -p " + lp).out.find("grid"));
    EXPECT_EQ(0, sh("oraclesim ctl proc stop " + lp).exit);
    // A local user who runs the owner's setuid and setgid program: effective ids the owner's.
    started = sh("oraclesim ctl proc start --user grid --ruser nobody --cwd / ora_pmon_X");
    ASSERT_EQ(0, started.exit) << started.out;
    const std::string sp = started.out.substr(0, started.out.find('\n'));
    const std::string ids = sh("id -u grid; id -g grid; id -u nobody; id -g nobody").out;
    std::istringstream idWords(ids);
    std::string gridUid, gridGid, nobodyUid, nobodyGid;
    idWords >> gridUid >> gridGid >> nobodyUid >> nobodyGid;
    const std::string status = sh("grep -E '^(Uid|Gid):' /proc/" + sp + "/status").out;
    EXPECT_EQ("Uid:\t" + nobodyUid + "\t" + gridUid + "\t" + gridUid + "\t" + gridUid + "\nGid:\t" + nobodyGid + "\t" +
                  gridGid + "\t" + gridGid + "\t" + gridGid + "\n",
              status);
    EXPECT_EQ(0, sh("oraclesim ctl proc stop " + sp).exit);
    EXPECT_EQ(1, sh("oraclesim ctl proc stop " + lp).exit) << "stopped already";
    EXPECT_EQ(1, sh("oraclesim ctl proc stop " + p).exit) << "a database's monitor is stopped with its database";

    ASSERT_EQ(0, sh("oraclesim ctl db stop ORCL").exit);
    ::usleep(200 * 1000);
    EXPECT_NE(0, sh("pgrep -x -f ora_pmon_ORCL1").exit);
}

TEST_F(OracleSim, SqlplusLoginsAndAnswers)
{
    sh("oraclesim ctl db stop ORCL");
    // A CONNECT that fails leaves SQL*Plus running, unconnected: each statement then
    // answers SP2-0640 and the exit is 0.
    Result down = sqlplus("connect / as sysdba\nselect 1 from dual;\nexit\n");
    EXPECT_EQ(0, down.exit);
    EXPECT_NE(std::string::npos, down.out.find("ERROR:\nORA-01034")) << down.out;
    EXPECT_NE(std::string::npos, down.out.find("SP2-0640: Not connected")) << down.out;
    ASSERT_EQ(0, sh("oraclesim ctl db start ORCL").exit);

    const struct {
        const char* input;
        int exit;
        const char* out;
    } cases[] = {
        {"connect / as sysdba\nselect   STATUS from v$instance;\nexit\n", 0, "OPEN\n"},
        {"connect / as sysasm\n@/kdr/kdr_scripts/validateCredentials.sql\nexit\n", 0, "keldora\n"},
        {"connect system/pw1@ORCL\nselect status from v$instance;\nexit\n", 0, "OPEN\n"},
        {"connect system/\"pw1\"@ORCL as sysdba\nselect status from v$instance;\n", 0, "OPEN\n"},
        {"connect system/bad@ORCL\nselect 1;\n", 0, "ERROR:\nORA-01017: invalid username/password; logon denied\n\n"
                                                   "SP2-0640: Not connected"},
        {"connect other/pw1@ORCL\n", 0, "ORA-01017"},
        {"connect system/pw1@NOWHERE\n", 0, "ORA-12154"},
        {"connect / as sysdba\n@/kdr/kdr_scripts/missing.sql\n", 0, "SP2-0310"},
        {"connect / as sysdba\nfrobnicate the database;\n", 0, "SP2-0734: unknown command beginning \"frobnicate...\""},
        {"select 1 from dual;\n", 0, "SP2-0640"},
        {"connect / as sysdba\n@/kdr/kdr_scripts/TZconvert.sql '2020-01-15 12:00:00' 'Europe/Paris'\n", 0,
         "2020-01-15 13:00:00\n"},
    };
    for (const auto& c : cases) {
        Result r = sqlplus(c.input);
        EXPECT_EQ(c.exit, r.exit) << c.input << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << c.input << "\n" << r.out;
    }
    Result other = sqlplus("connect / as sysdba\n", "ORCL2");
    EXPECT_NE(std::string::npos, other.out.find("ORA-01034")) << "ORCL2 runs on another node";
    sh("oraclesim ctl easy connect-exits");
    EXPECT_EQ(1, sqlplus("connect system/bad@ORCL\nselect 1;\n").exit) << "the older answer, asked for by name";
    sh("oraclesim ctl easy clear");
    Result version = sh(std::string("ORACLE_HOME=") + kHome + " " + kHome + "/bin/sqlplus -version");
    EXPECT_NE(std::string::npos, version.out.find("SQL*Plus: Release 12.2.0.1.0")) << version.out;

    const std::string journal = slurp("/var/lib/oraclesim/journal.jsonl");
    EXPECT_EQ(std::string::npos, journal.find("pw1")) << "passwords are journalled masked";
    EXPECT_NE(std::string::npos, journal.find("system/<password>@ORCL"));
    EXPECT_NE(std::string::npos, journal.find("system/bad@ORCL")) << "a wrong password is not the model's";
    EXPECT_NE(std::string::npos, journal.find("\"files\":{\"/kdr/kdr_scripts/missing.sql\":null}"));
    EXPECT_NE(std::string::npos, journal.find("\"uid\":54321"));
}

// 19c's own answers are on; a test asks for an older, easier one by name, and "clear"
// brings 19c back.
TEST_F(OracleSim, EasierAnswersOnlyByName)
{
    const std::string glogin = std::string(kHome) + "/sqlplus/admin/glogin.sql";
    ASSERT_EQ(0, sh("mkdir -p " + std::string(kHome) + "/sqlplus/admin && printf 'prompt Site profile of this host\\n' > " +
                    glogin + " && printf 'select sum(bytes) from v$datafile;\\n' > /tmp/bigsum.sql && "
                             "chmod 644 /tmp/bigsum.sql " + glogin)
                     .exit);
    const std::string query = "connect / as sysdba\n@/tmp/bigsum.sql\nexit\n";
    const struct {
        const char* name;
        const char* harder;
        const char* easier;
    } cases[] = {
        {"no-site-profile", "Site profile of this host", nullptr},
        {"wide-numbers", "1.2346E+10", "12345678901"},
    };
    for (const auto& c : cases) {
        Result real = sqlplus(query);
        EXPECT_NE(std::string::npos, real.out.find(c.harder)) << c.name << ": " << real.out;
        ASSERT_EQ(0, sh(std::string("oraclesim ctl easy ") + c.name).exit);
        Result easier = sqlplus(query);
        EXPECT_EQ(std::string::npos, easier.out.find(c.harder)) << c.name << ": " << easier.out;
        if (c.easier) {
            EXPECT_NE(std::string::npos, easier.out.find(c.easier)) << c.name << ": " << easier.out;
        }
        ASSERT_EQ(0, sh("oraclesim ctl easy clear").exit);
        EXPECT_NE(std::string::npos, sqlplus(query).out.find(c.harder)) << c.name << " after clear";
    }
    sh("rm -f /tmp/bigsum.sql " + glogin);
}

// A row longer than LINESIZE (80 unless set) wraps onto further lines, or with WRAP OFF is
// cut after "rows will be truncated".
TEST_F(OracleSim, RowsWrapAtTheLinesize)
{
    sh("oraclesim ctl db start ORCL");
    const std::string row(200, 'x');
    const struct {
        const char* session;
        const char* script;
        std::string out;
    } cases[] = {
        {"", "", row.substr(0, 80) + "\n" + row.substr(80, 80) + "\n" + row.substr(160) + "\n"},
        {"set heading off linesize 32767 trimspool on\n", "", row + "\n"},
        {"", "set lin 100\n", row.substr(0, 100) + "\n" + row.substr(100) + "\n"},
        {"set linesize 50\n", "set wrap off\n", "rows will be truncated\n\n" + row.substr(0, 50) + "\n"},
    };
    for (const auto& c : cases) {
        std::ofstream("/tmp/longrow.sql") << c.script << "select path from v$asm_disk;\n";
        ::chmod("/tmp/longrow.sql", 0644);
        Result r = sqlplus(std::string("connect / as sysdba\n") + c.session + "@/tmp/longrow.sql\nexit\n");
        EXPECT_EQ(0, r.exit);
        EXPECT_EQ(c.out, r.out) << c.session << c.script;
    }
    ASSERT_EQ(0, sh("oraclesim ctl easy wide-lines").exit);
    EXPECT_EQ(row + "\n", sqlplus("connect / as sysdba\n@/tmp/longrow.sql\nexit\n").out);
    sh("rm -f /tmp/longrow.sql");
}

// A statement failing with an Oracle error: SQL*Plus goes on, or exits as WHENEVER
// SQLERROR says, with one byte of the code.
TEST_F(OracleSim, SqlErrorExitsAsWheneverSays)
{
    const struct {
        const char* whenever;
        const char* error;
        int exit;
    } cases[] = {
        {"", "ORA-01113: file 1 needs media recovery", 0},
        {"whenever sqlerror exit failure\n", "ORA-00256: cannot translate archive destination string", 1},
        {"WHENEVER SQLERROR EXIT SQL.SQLCODE\n", "ORA-00256: cannot translate archive destination string", 0},
        {"WHENEVER SQLERROR EXIT SQL.SQLCODE\n", "ORA-01113: file 1 needs media recovery", 1113 % 256},
        {"whenever sqlerror exit 3\n", "ORA-01113: file 1 needs media recovery", 3},
        {"whenever sqlerror exit failure\nwhenever sqlerror continue\n", "ORA-01113: file 1 needs media recovery", 0},
    };
    for (const auto& c : cases) {
        sh("oraclesim ctl fault clear");
        ASSERT_EQ(0, sh(std::string("oraclesim ctl fault add --tool sqlplus --match 'open resetlogs' --ora '") + c.error +
                        "'").exit);
        Result r = sqlplus(std::string("connect / as sysdba\n") + c.whenever + "alter database open resetlogs;\nexit\n");
        EXPECT_EQ(c.exit, r.exit) << c.whenever << c.error;
        // The statement, the marker under it and the line number come before the stack.
        EXPECT_NE(std::string::npos,
                  r.out.find(std::string("alter database open resetlogs\n*\nERROR at line 1:\n") + c.error + "\n"))
            << r.out;
    }
    // A command of SQL*Plus itself prints its stack alone; a stack may have several lines.
    // Its error fires no WHENEVER SQLERROR: the session goes on to its EXIT.
    sh("oraclesim ctl fault clear");
    ASSERT_EQ(0, sh("oraclesim ctl fault add --tool sqlplus --match 'startup' --ora \"$(printf 'ORA-01078: failure in "
                    "processing system parameters\\nLRM-00109: could not open parameter file')\"")
                     .exit);
    Result r = sqlplus("connect / as sysdba\nwhenever sqlerror exit failure\nstartup nomount;\nexit\n");
    EXPECT_EQ(0, r.exit);
    EXPECT_NE(std::string::npos,
              r.out.find("ORA-01078: failure in processing system parameters\nLRM-00109: could not open parameter file\n"))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("ERROR at line")) << r.out;
    EXPECT_NE(0, sh("oraclesim ctl fault add --tool sqlplus --ora 'not an error'").exit);
    EXPECT_NE(0, sh("oraclesim ctl fault add --tool sqlplus --ora \"$(printf 'ORA-01078: x\\nnot an error')\"").exit);
}

// NLS_LANG of the environment: the messages in its language and character set, a bare
// number's decimal character of its territory; unset, American English.
TEST_F(OracleSim, MessagesAndDecimalsFollowNlsLang)
{
    ASSERT_EQ(0, sh("printf 'select avg(bytes) from v$datafile;\\n' > /tmp/half.sql && chmod 644 /tmp/half.sql").exit);
    const std::string query = "connect / as sysdba\n@/tmp/half.sql\nexit\n";
    const std::string down = "connect / as sysdba\nselect 1 from dual;\nexit\n";
    const struct {
        const char* env;
        const char* number;
        const char* message;
    } cases[] = {
        {"", "1234.5", "ORA-01034: ORACLE not available"},
        {"NLS_LANG=AMERICAN_AMERICA.AL32UTF8", "1234.5", "ORA-01034: ORACLE not available"},
        {"NLS_LANG=GERMAN_GERMANY.AL32UTF8", "1234,5", "ORA-01034: ORACLE nicht verf\xc3\xbcgbar"},
        {"NLS_LANG=GERMAN_GERMANY.WE8ISO8859P1", "1234,5", "ORA-01034: ORACLE nicht verf\xfcgbar"},
        {"NLS_LANG=AMERICAN_GERMANY.WE8ISO8859P1", "1234,5", "ORA-01034: ORACLE not available"},
    };
    for (const auto& c : cases) {
        sh("oraclesim ctl db start ORCL");
        EXPECT_EQ(std::string(c.number) + "\n", sqlplus(query, "ORCL1", c.env).out) << c.env;
        sh("oraclesim ctl db stop ORCL");
        Result r = sqlplus(down, "ORCL1", c.env);
        EXPECT_NE(std::string::npos, r.out.find(c.message)) << c.env << ": " << r.out;
    }
    ASSERT_EQ(0, sh("oraclesim ctl easy american-nls").exit);
    EXPECT_NE(std::string::npos,
              sqlplus(down, "ORCL1", "NLS_LANG=GERMAN_GERMANY.AL32UTF8").out.find("ORA-01034: ORACLE not available"));
    sh("oraclesim ctl db start ORCL; rm -f /tmp/half.sql");
}

TEST_F(OracleSim, RmanActsOnlyOnLogStamps)
{
    sh("oraclesim ctl db start ORCL");
    sh("install -d -o oracle /u01/rlog");
    Result r = sh(std::string("printf 'connect target /\\nrun { host '\"'\"'date >> /u01/rlog/a.log'\"'\"'; backup database; }\\nexit\\n'") +
               " | su oracle -c 'ORACLE_SID=ORCL1 " + kHome + "/bin/rman'");
    EXPECT_EQ(0, r.exit) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Recovery Manager complete.")) << r.out;
    struct stat st;
    ASSERT_EQ(0, ::stat("/u01/rlog/a.log", &st));
    EXPECT_EQ(54321u, st.st_uid) << "written as the caller";
    const std::string log = slurp("/u01/rlog/a.log");
    EXPECT_EQ(1, std::count(log.begin(), log.end(), '\n')) << log;

    // A command file is read (and journalled) as it stands at the call.
    sh("echo \"host 'date >> /u01/rlog/b.log';\" > /u01/rlog/b.rcv");
    Result file = sh(std::string("echo 'connect target /' | su oracle -c 'ORACLE_SID=ORCL1 ") + kHome +
                     "/bin/rman cmdfile=/u01/rlog/b.rcv'");
    EXPECT_EQ(0, file.exit) << file.out;
    EXPECT_NE(std::string::npos, slurp("/u01/rlog/b.log").find(" 20"));
    EXPECT_NE(std::string::npos, slurp("/var/lib/oraclesim/journal.jsonl")
                                     .find("\"files\":{\"/u01/rlog/b.rcv\":\"host 'date >> /u01/rlog/b.log';\\n\"}"));
}

TEST_F(OracleSim, FaultRulesMatchCountAndAnswer)
{
    sh("oraclesim ctl fault add --tool srvctl --match 'status database' --times 2 --exit 3 --stdout 'is running on node1'"
       " --stderr warned");
    sh("oraclesim ctl fault add --tool srvctl --stdout fallback");
    const std::string srvctl = std::string(kHome) + "/bin/srvctl status database -d ORCL";
    for (int i = 0; i < 2; ++i) {
        Result r = sh(srvctl);
        EXPECT_EQ(3, r.exit);
        EXPECT_EQ("is running on node1\nwarned\n", r.out);
    }
    Result third = sh(srvctl);
    EXPECT_EQ(0, third.exit);
    EXPECT_EQ("fallback\n", third.out);
    EXPECT_EQ("", sh(std::string(kHome) + "/bin/crsctl query css votedisk").out) << "no rule: empty, exit 0";

    sh("oraclesim ctl fault add --tool sqlplus --match 'select 7' --stdout seven");
    Result ruled = sqlplus("connect / as sysdba\nselect 7 from dual;\n");
    EXPECT_EQ("seven\n", ruled.out);

    sh("oraclesim ctl fault add --tool kfed --hang");
    Result hung = sh(std::string("timeout 1 ") + kHome + "/bin/kfed read /dev/null");
    EXPECT_EQ(124, hung.exit) << "a hanging call lasts until it is killed";
    const std::string journal = slurp("/var/lib/oraclesim/journal.jsonl");
    EXPECT_NE(std::string::npos, journal.find("\"tool\":\"kfed\"")) << "journalled before it hangs";
    EXPECT_NE(std::string::npos, journal.find("\"rule\":0"));
    EXPECT_NE(std::string::npos, journal.find("\"rule\":1"));
    EXPECT_NE(std::string::npos, journal.find("\"rule\":null"));
    EXPECT_NE(std::string::npos, sh("oraclesim ctl show").out.find("\"used\":2"));
}

TEST_F(OracleSim, JournalIsShownAndEmptiedOnlyBetweenRecords)
{
    // A tool half way through its record, as appendJournal writes one: under the journal's
    // lock, at the end it found.
    const std::string path = "/var/lib/oraclesim/journal.jsonl";
    const std::string first = "{\"tool\":\"first\"}\n";
    const std::string record = "{\"tool\":\"second\",\"statements\":[\"backup database\"]}\n";
    const struct {
        const char* command;
        std::string shown;
        std::string left;
    } cases[] = {
        {"show journal", first + record, first + record},
        {"journal reset", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::ofstream(path, std::ios::trunc) << first;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::flock(fd, LOCK_EX));
        ::lseek(fd, 0, SEEK_END);
        const size_t half = record.size() / 2;
        ASSERT_EQ(static_cast<ssize_t>(half), ::write(fd, record.data(), half));
        struct stat st;
        ASSERT_EQ(0, ::fstat(fd, &st));

        std::atomic<bool> done{false};
        Result r;
        std::thread ctl([&] {
            r = sh(std::string("oraclesim ctl ") + c.command);
            done = true;
        });
        // Until the command waits for the lock, or has gone by without it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && !lockAwaited(st.st_ino) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const ssize_t rest = ::write(fd, record.data() + half, record.size() - half);
        ::flock(fd, LOCK_UN);
        ::close(fd);
        ctl.join();
        EXPECT_EQ(static_cast<ssize_t>(record.size() - half), rest);
        EXPECT_EQ(0, r.exit) << r.out;
        EXPECT_EQ(c.shown, r.out);
        EXPECT_EQ(c.left, slurp(path));
    }
}

TEST_F(OracleSim, HelpersSwitchBetweenRecordAndProduction)
{
    const std::string real = slurp("/kdr/kdr_scripts/sqlplusShell.sh");
    ASSERT_EQ(0, sh("oraclesim ctl helpers record").exit);
    char target[256] = {};
    ASSERT_GT(::readlink("/kdr/kdr_scripts/sqlplusShell.sh", target, sizeof target - 1), 0);
    Result r = sh("echo 'a;b;c' | /kdr/kdr_scripts/sqlplusShell.sh");
    EXPECT_EQ(0, r.exit);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, slurp("/var/lib/oraclesim/journal.jsonl").find("\"stdin\":\"a;b;c\\n\""));
    ASSERT_EQ(0, sh("oraclesim ctl helpers production").exit);
    struct stat st;
    ASSERT_EQ(0, ::lstat("/kdr/kdr_scripts/sqlplusShell.sh", &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(real, slurp("/kdr/kdr_scripts/sqlplusShell.sh"));
}

TEST_F(OracleSim, SrvctlStatusAndConfigFromTheModel)
{
    const std::string srvctl = std::string(kHome) + "/bin/srvctl ";
    sh("oraclesim ctl db stop ORCL");
    Result stopped = sh(srvctl + "status database -d ORCL");
    EXPECT_EQ(0, stopped.exit);
    EXPECT_EQ("Instance ORCL1 is not running on node simhost\nInstance ORCL2 is not running on node othernode\n",
              stopped.out);
    ASSERT_EQ(0, sh("oraclesim ctl db start ORCL").exit);
    for (const char* name : {"ORCL", "orcl"}) {
        Result running = sh(srvctl + "status database -d " + name);
        EXPECT_EQ(0, running.exit) << name;
        EXPECT_EQ("Instance ORCL1 is running on node simhost\nInstance ORCL2 is running on node othernode\n",
                  running.out)
            << name;
    }
    sh("oraclesim ctl db stop ORCL");

    Result config = sh(srvctl + "config database -d ORCL");
    EXPECT_EQ(0, config.exit);
    EXPECT_EQ(std::string("Database unique name: ORCL\nDatabase name: ORCL\nOracle home: ") + kHome +
                  "\nOracle user: oracle\nSpfile: \nType: RAC\nDatabase instances: ORCL1,ORCL2\nDisk Groups: \n",
              config.out);

    for (const char* form : {"status database -d NOPE", "config database -d NOPE"}) {
        Result unknown = sh(srvctl + form);
        EXPECT_EQ(1, unknown.exit) << form;
        EXPECT_EQ("PRCD-1120 : The resource for database NOPE could not be found.\n"
                  "PRCR-1001 : Resource ora.nope.db does not exist\n",
                  unknown.out)
            << form;
    }
    // Forms the model does not answer: empty, exit 0.
    Result other = sh(srvctl + "status listener");
    EXPECT_EQ(0, other.exit);
    EXPECT_EQ("", other.out);
}

TEST_F(OracleSim, SrvctlStartsStopsAndRemovesADatabase)
{
    const std::string srvctl = std::string(kHome) + "/bin/srvctl ";
    ASSERT_EQ(0, sh("oraclesim ctl db add GONE --home " + std::string(kHome) + " --inst gone1").exit);
    EXPECT_EQ(0, sh(srvctl + "start database -d GONE").exit);
    EXPECT_EQ(0, sh("pgrep -x -f ora_pmon_gone1").exit);
    EXPECT_EQ(0, sh(srvctl + "stop database -d gone -f").exit);
    ::usleep(200 * 1000);
    EXPECT_NE(0, sh("pgrep -x -f ora_pmon_gone1").exit);
    EXPECT_EQ(1, sh(srvctl + "start database -d NOPE").exit);
    EXPECT_EQ(0, sh(srvctl + "remove database -d GONE -f").exit);
    Result removed = sh(srvctl + "status database -d GONE");
    EXPECT_EQ(1, removed.exit);
    EXPECT_NE(std::string::npos, removed.out.find("PRCD-1120")) << removed.out;
}

TEST_F(OracleSim, ClusterwareWhileItsDaemonRuns)
{
    const std::string crsctl = std::string(kHome) + "/bin/crsctl ";
    const char* const down = "CRS-4639: Could not contact Oracle High Availability Services\n";
    for (const char* form : {"check cluster", "stat res -t"}) {
        Result r = sh(crsctl + form);
        EXPECT_EQ(1, r.exit) << form;
        EXPECT_EQ(down, r.out) << form;
    }
    EXPECT_NE(0, sh("oraclesim ctl crs start --home /u01/nohome").exit);
    Result start = sh(std::string("oraclesim ctl crs start --home ") + kHome);
    ASSERT_EQ(0, start.exit) << start.out;
    const std::string pid = start.out.substr(0, start.out.find('\n'));
    EXPECT_NE(std::string::npos, sh("ps -f -p " + pid).out.find(std::string(kHome) + "/bin/ocssd.bin"));

    Result check = sh(crsctl + "check cluster");
    EXPECT_EQ(0, check.exit);
    EXPECT_NE(std::string::npos, check.out.find("CRS-4537: Cluster Ready Services is online")) << check.out;
    Result res = sh(crsctl + "stat res -t | grep -Fi '.db'");
    EXPECT_EQ("ora.orcl.db\n", res.out);

    sh("kill -9 " + pid);
    Result after = sh(crsctl + "check cluster");
    EXPECT_EQ(1, after.exit);
    EXPECT_EQ(down, after.out);
}

// The restore runs: rman's own log, an idle instance reached through a .sql file that
// starts it, and the recording rewind script.
TEST_F(OracleSim, RestoreRunsLeaveTheirLogsAndRecords)
{
    sh("oraclesim ctl db stop ORCL");
    sh("install -d -o oracle /u01/rlog && : > /u01/rlog/r.log && chown oracle /u01/rlog/r.log");
    sh("echo banner > /u01/rlog/r.log");
    const std::string rman = std::string("su oracle -c 'ORACLE_SID=ORCL1 ") + kHome +
                             "/bin/rman target / log=/u01/rlog/r.log append' << EOF\nrun {\nrestore database;\n}\nEOF";
    sh("oraclesim ctl db start ORCL");
    EXPECT_EQ(0, sh(rman).exit);
    EXPECT_EQ(0u, slurp("/u01/rlog/r.log").find("banner\n")) << "appended";
    EXPECT_NE(std::string::npos, slurp("/u01/rlog/r.log").find("Finished restore")) << slurp("/u01/rlog/r.log");
    sh("oraclesim ctl fault add --tool rman --match 'restore database' --exit 1 --stdout 'RMAN-06054: unknown log'");
    EXPECT_EQ(1, sh(rman).exit);
    EXPECT_NE(std::string::npos, slurp("/u01/rlog/r.log").find("RMAN-06054: unknown log\n"));
    const std::string before = slurp("/u01/rlog/r.log");
    sh("ln -sf /u01/rlog/r.log /u01/rlog/link.log");
    sh(std::string("su oracle -c 'ORACLE_SID=ORCL1 ") + kHome + "/bin/rman target / log=/u01/rlog/link.log' < /dev/null");
    EXPECT_EQ(before, slurp("/u01/rlog/r.log")) << "a link is never written through";

    // "startup mount" first in the file: the stopped instance comes up for it.
    sh("oraclesim ctl db stop ORCL");
    sh("printf 'startup mount\\nalter database end backup;\\n' > /u01/rlog/m.sql && chmod 644 /u01/rlog/m.sql");
    Result up = sqlplus("connect / as sysdba\n@/u01/rlog/m.sql\n");
    EXPECT_EQ(0, up.exit) << up.out;
    EXPECT_NE(std::string::npos, sh("oraclesim ctl show").out.find("\"running\":true"));
    sh("oraclesim ctl db stop ORCL");
    sh("printf 'select 1 from dual;\\n' > /u01/rlog/q.sql");
    Result idle = sqlplus("connect / as sysdba\n@/u01/rlog/q.sql\n");
    EXPECT_NE(std::string::npos, idle.out.find("ORA-01034")) << "a file that does not start it";
}

// A restore script's sessions: the database opens with RESETLOGS exactly when its control
// file came from a copy or its recovery stopped at a point in time, and SQL*Plus goes on
// past a refused open unless WHENEVER SQLERROR ends it.
TEST_F(OracleSim, RestoreSessionsOpenOnlyAsOracleAllows)
{
    sh("install -d -o oracle /u01/rs && echo cf > /u01/rs/cf && chown oracle /u01/rs/cf");
    auto tool = [](const std::string& cmd, const std::string& input) {
        std::ofstream("/u01/rs/in") << input;
        return sh("su oracle -c 'ORACLE_SID=ORCL1 " + std::string(kHome) + "/bin/" + cmd + "' < /u01/rs/in");
    };
    const std::string mountCopy = "run {\nrestore controlfile from '/u01/rs/cf';\nalter database mount;\n}\n";
    struct Case {
        const char* what;
        std::string before;   // sqlplus statements that bring it up, if any
        std::string rman;     // an rman run after them, if any
        std::string open;
        int exit;
        std::string error;    // "" when it opens
    };
    const std::vector<Case> cases = {
        {"copied control file, plain open", "startup nomount;\n", mountCopy, "alter database open;", 1,
         "ORA-01589: must use RESETLOGS or NORESETLOGS option for database open"},
        {"copied control file, noresetlogs", "startup nomount;\n", mountCopy, "alter database open noresetlogs;", 1,
         "ORA-01588: must use RESETLOGS option for database open"},
        {"copied control file, resetlogs", "startup nomount;\n", mountCopy, "alter database open resetlogs;", 0, ""},
        {"complete recovery, resetlogs", "startup mount;\n", "run {\nrecover database;\n}\n",
         "alter database open resetlogs;", 1,
         "ORA-01139: RESETLOGS option only valid after an incomplete database recovery"},
        {"complete recovery, plain open", "startup mount;\n", "run {\nrecover database;\n}\n",
         "alter database open;", 0, ""},
        {"point in time, resetlogs", "startup mount;\n",
         "run {\nset until time \"to_date('2024-01-01 00:00:00', 'yyyy-mm-dd hh24:mi:ss')\";\nrecover database;\n}\n",
         "alter database open resetlogs;", 0, ""},
        {"not mounted", "startup nomount;\n", "", "alter database open;", 1, "ORA-01507: database not mounted"},
        {"already open", "", "", "alter database open;", 1, "ORA-01531: a database already open by the instance"},
        {"idle instance", "shutdown immediate;\n", "", "alter database open;", 1, "ORA-01034: ORACLE not available"},
    };
    for (const Case& c : cases) {
        sh("oraclesim ctl db stop ORCL; oraclesim ctl db start ORCL");
        if (!c.before.empty())
            tool("sqlplus -s / as sysdba", "shutdown immediate;\n" + c.before + "exit;\n");
        if (!c.rman.empty()) {
            EXPECT_EQ(0, tool("rman target /", c.rman + "exit;\n").exit) << c.what;
        }
        Result r = tool("sqlplus -s / as sysdba", "WHENEVER SQLERROR EXIT FAILURE\n" + c.open + "\nexit;\n");
        EXPECT_EQ(c.exit, r.exit) << c.what << ": " << r.out;
        if (c.error.empty()) {
            EXPECT_NE(std::string::npos, sh("oraclesim ctl show db ORCL").out.find("\"mode\":\"open\"")) << c.what;
        } else {
            EXPECT_NE(std::string::npos, r.out.find(c.error)) << c.what << ": " << r.out;
        }
    }
    // Without WHENEVER SQLERROR the refusal is printed and the session goes on to its end.
    sh("oraclesim ctl db stop ORCL; oraclesim ctl db start ORCL");
    Result on = tool("sqlplus -s / as sysdba", "alter database open resetlogs;\nshutdown immediate;\nexit;\n");
    EXPECT_EQ(0, on.exit);
    EXPECT_NE(std::string::npos, on.out.find("ORA-01531")) << on.out;
    EXPECT_NE(std::string::npos, on.out.find("ORACLE instance shut down.")) << on.out;
    sh("oraclesim ctl db stop ORCL; oraclesim ctl db start ORCL");
}

namespace {

// A "/ as sysdba" session of the instance sid, its statements from a file.
Result sysdba(const std::string& sid, const std::string& statements)
{
    std::ofstream("/u01/clone/in.sql") << statements;
    return sh("su oracle -c 'ORACLE_SID=" + sid + " ORACLE_HOME=" + kHome + " " + kHome +
              "/bin/sqlplus -s / as sysdba' < /u01/clone/in.sql");
}

}  // namespace

// An instance brought up from image copies: each step's outcome follows from the
// statements and the files, with Oracle's errors for the faults a clone script can make.
TEST_F(OracleSim, CloneInstanceFollowsItsStatements)
{
    // SQL*Plus RECOVER over hand-made logs of any name and copies that need none: the
    // older answers, asked for by name.
    ASSERT_EQ(0, sh("oraclesim ctl easy any-log-name consistent-copies").exit);
    sh("mkdir -p /u01/clone/img/datafile /u01/clone/img/arch /u01/clone/CLN && chown -R oracle /u01/clone");
    sh("echo x > /u01/clone/img/datafile/data_D-ORCL_I-1_TS-SYSTEM_FNO-1_01; "
       "echo l > /u01/clone/img/arch/1_7_99.arc; echo l > /u01/clone/img/arch/1_9_99.arc; chown -R oracle /u01/clone");
    std::ofstream("/u01/clone/init.ora") << "*.db_name='ORCL'\n*.control_files='/u01/clone/CLN/c1.ctl'\n";
    std::ofstream("/u01/clone/initCLN.ora") << "*.db_name='CLN'\n*.control_files='/u01/clone/CLN/c1.ctl'\n";
    const std::string create = "create controlfile reuse set database \"CLN\" resetlogs archivelog\nlogfile\n"
                               "  group 1 '/u01/clone/CLN/r1.log' size 50M\ndatafile\n  '%s'\ncharacter set AL32UTF8;\n";
    auto createWith = [&](const std::string& file, const std::string& name = "CLN") {
        std::string text = create;
        text.replace(text.find("CLN"), 3, name);
        return text.replace(text.find("%s"), 2, file);
    };
    // A SQL*Plus command's error (STARTUP, RECOVER) fires no WHENEVER SQLERROR: the session
    // goes on to its EXIT, 0; a SQL statement's exits 1.
    struct Case {
        const char* what;
        std::string statements;
        std::string error;
        int exit = 1;
    };
    const std::vector<Case> cases = {
        {"an idle instance", "recover automatic database until cancel using backup controlfile\n",
         "ORA-01034: ORACLE not available", 0},
        {"a missing parameter file", "startup nomount pfile='/u01/clone/none.ora'\n",
         "LRM-00109: could not open parameter file '/u01/clone/none.ora'", 0},
        {"a statement after a failed STARTUP", "startup nomount pfile='/u01/clone/none.ora'\n" +
                                                   createWith("/u01/clone/img/datafile/data_D-ORCL_I-1_TS-SYSTEM_FNO-1_01"),
         "ORA-01034: ORACLE not available"},
        {"the source's name in the same home", "startup nomount pfile='/u01/clone/init.ora'\n" +
                                                   createWith("/u01/clone/img/datafile/data_D-ORCL_I-1_TS-SYSTEM_FNO-1_01", "ORCL"),
         "ORA-01102: cannot mount database in EXCLUSIVE mode"},
        {"a missing datafile", "startup nomount pfile='/u01/clone/initCLN.ora'\n" + createWith("/u01/clone/img/none.dbf"),
         "ORA-01565: error in identifying file '/u01/clone/img/none.dbf'"},
        {"open before recovery", "startup nomount pfile='/u01/clone/initCLN.ora'\n" +
                                     createWith("/u01/clone/img/datafile/data_D-ORCL_I-1_TS-SYSTEM_FNO-1_01") +
                                     "alter database open resetlogs;\n",
         "ORA-01194: file 1 needs more recovery to be consistent"},
        {"a gap in the logs", "startup nomount pfile='/u01/clone/initCLN.ora'\n" +
                                  createWith("/u01/clone/img/datafile/data_D-ORCL_I-1_TS-SYSTEM_FNO-1_01") +
                                  "recover automatic from '/u01/clone/img/arch' database until cancel using backup "
                                  "controlfile\n",
         "ORA-00308: cannot open archived log '/u01/clone/img/arch/1_8_1234567890.arc'", 0},
    };
    sh("oraclesim ctl db start ORCL");
    for (const Case& c : cases) {
        Result r = sysdba("CLN", "whenever sqlerror exit failure\n" + c.statements + "exit\n");
        EXPECT_EQ(c.exit, r.exit) << c.what << ": " << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.error)) << c.what << ": " << r.out;
        sysdba("CLN", "shutdown abort\n");
    }
    sh("oraclesim ctl db stop ORCL");

    // The whole clone, then a DBID of its own: nid wants it mounted and a resetlogs open after.
    sh("rm /u01/clone/img/arch/1_9_99.arc");
    Result r = sysdba("CLN", "whenever sqlerror exit failure\nstartup nomount pfile='/u01/clone/initCLN.ora'\n" +
                                 createWith("/u01/clone/img/datafile/data_D-ORCL_I-1_TS-SYSTEM_FNO-1_01") +
                                 "recover automatic from '/u01/clone/img/arch' database until cancel using backup "
                                 "controlfile\nalter database open resetlogs;\nexit\n");
    EXPECT_EQ(0, r.exit) << r.out;
    EXPECT_NE(std::string::npos, sh("ps -e -o args").out.find("ora_pmon_CLN")) << r.out;
    EXPECT_TRUE(std::ifstream("/u01/clone/CLN/r1.log").good()) << "the online log of the resetlogs open";
    const std::string nid = std::string("echo Y | su oracle -c 'ORACLE_SID=CLN ") + kHome + "/bin/nid target=/'";
    EXPECT_NE(std::string::npos, sh(nid).out.find("NID-00121: Database should not be open"));
    EXPECT_EQ(0, sysdba("CLN", "shutdown immediate\nstartup mount pfile='/u01/clone/initCLN.ora'\n").exit);
    Result renamed = sh(nid);
    EXPECT_NE(std::string::npos, renamed.out.find("DBNEWID - Completed succesfully.")) << renamed.out;
    Result plain = sysdba("CLN", "whenever sqlerror exit failure\nstartup mount pfile='/u01/clone/initCLN.ora'\n"
                                 "alter database open;\n");
    EXPECT_NE(std::string::npos, plain.out.find("ORA-01589")) << plain.out;
    Result open = sysdba("CLN", "whenever sqlerror exit failure\nalter database open resetlogs;\n"
                                "select open_mode from v$database;\n");
    EXPECT_EQ(0, open.exit) << open.out;
    EXPECT_NE(std::string::npos, open.out.find("READ WRITE")) << open.out;
    EXPECT_EQ(0, sysdba("CLN", "shutdown abort\n").exit);
    EXPECT_EQ(std::string::npos, sh("ps -e -o args").out.find("ora_pmon_CLN"));
}

// What discovery reads of a cloned instance follows from its statements and files: the
// views a mode does not serve fail as Oracle's do, and the others show its name, log mode,
// files and sizes, and the DBID that nid gave it.
TEST_F(OracleSim, CloneViewsFollowItsStatements)
{
    // SQL*Plus RECOVER over hand-made logs of any name and copies that need none: the
    // older answers, asked for by name.
    ASSERT_EQ(0, sh("oraclesim ctl easy any-log-name consistent-copies").exit);
    sh("mkdir -p /u01/clone /u01/clv/img/arch /u01/clv/CLV && head -c 3000 /dev/zero > "
       "/u01/clv/img/data_D-ORCL_I-1_TS-SYSTEM_FNO-1_01 && head -c 1000 /dev/zero > "
       "/u01/clv/img/data_D-ORCL_I-1_TS-USERS_FNO-4_02 && echo l > /u01/clv/img/arch/1_7_99.arc && "
       "chown -R oracle /u01/clone /u01/clv");
    std::ofstream("/u01/clv/initCLV.ora") << "*.db_name='CLV'\n*.control_files='/u01/clv/CLV/c1.ctl'\n"
                                             "*.db_recovery_file_dest='/u01/clv/fra'\n";
    // A discovery query as the agent's wrapper runs it; its standard output.
    auto view = [](const std::string& command) {
        std::ofstream("/u01/clv/q.sql") << "connect / as sysdba\nset heading off feedback off pagesize 0\n" << command
                                        << "\nexit\n";
        return sh(std::string("su oracle -c 'ORACLE_SID=CLV ORACLE_HOME=") + kHome + " " + kHome +
                  "/bin/sqlplus -S -L /nolog' < /u01/clv/q.sql")
            .out;
    };
    const std::string row = "select NAME,',',DB_UNIQUE_NAME,',',log_mode,',',dbid,',',database_role,',',open_mode "
                            "from v$database;";
    auto fields = [&] {
        std::vector<std::string> out;
        std::stringstream in(view(row));
        for (std::string f; std::getline(in, f, ',');)
            out.push_back(f.substr(f.find_first_not_of(' '), f.find_last_not_of(" \n") - f.find_first_not_of(' ') + 1));
        return out;
    };
    const char* const notMounted = "ORA-01507: database not mounted\n";
    const char* const notOpen = "ORA-01219: database or pluggable database not open";

    ASSERT_EQ(0, sysdba("CLV", "startup nomount pfile='/u01/clv/initCLV.ora'\n").exit);
    EXPECT_EQ("Oracle Database 12c Enterprise Edition Release 12.2.0.1.0 - 64bit Production\n",
              view("@/kdr/kdr_scripts/productVersion.sql"));
    EXPECT_EQ("12\n", view("@/kdr/kdr_scripts/databaseCompatibility.sql")) << "the release's own level";
    EXPECT_EQ("CLV\n", view("select value from v$parameter where upper(name)='DB_NAME';"));
    for (const std::string& q : {row, std::string("@/kdr/kdr_scripts/dbsize.sql"),
                                 std::string("@/kdr/kdr_scripts/dbFreeSize.sql"),
                                 std::string("@/kdr/kdr_scripts/maxDbSize.sql 1.5")})
        EXPECT_NE(std::string::npos, view(q).find(notMounted)) << q;

    ASSERT_EQ(0, sysdba("CLV", "whenever sqlerror exit failure\ncreate controlfile reuse set database \"CLV\" "
                               "resetlogs archivelog\nlogfile\n  group 1 '/u01/clv/CLV/r1.log' size 50M,\n"
                               "  group 2 '/u01/clv/CLV/r2.log' size 100M\ndatafile\n"
                               "  '/u01/clv/img/data_D-ORCL_I-1_TS-SYSTEM_FNO-1_01',\n"
                               "  '/u01/clv/img/data_D-ORCL_I-1_TS-USERS_FNO-4_02'\ncharacter set AL32UTF8;\n")
                     .exit);
    EXPECT_EQ((std::vector<std::string>{"CLV", "CLV", "ARCHIVELOG", "1234567890", "PRIMARY", "MOUNTED"}), fields());
    EXPECT_EQ("4000\n", view("@/kdr/kdr_scripts/dbsize.sql")) << "the datafiles as they lie on disk";
    EXPECT_EQ("6000\n", view("@/kdr/kdr_scripts/maxDbSize.sql 1.5")) << "mounted, every datafile as it lies";
    EXPECT_NE(std::string::npos, view("@/kdr/kdr_scripts/dbFreeSize.sql").find(notOpen));
    std::stringstream redo(view("@/kdr/kdr_scripts/redoInfo.sql"));
    std::string groups, biggest;
    redo >> groups >> biggest;
    EXPECT_EQ(std::make_pair(std::string("2"), std::to_string(100 << 20)), std::make_pair(groups, biggest));

    ASSERT_EQ(0, sysdba("CLV", "whenever sqlerror exit failure\nrecover automatic from '/u01/clv/img/arch' database "
                               "until cancel using backup controlfile\nalter database open resetlogs;\n"
                               "alter tablespace TEMP add tempfile '/u01/clv/CLV/t1.dbf' size 10M reuse;\n")
                     .exit);
    const std::string nid = std::string("echo Y | su oracle -c 'ORACLE_SID=CLV ") + kHome + "/bin/nid target=/'";
    ASSERT_EQ(0, sysdba("CLV", "shutdown immediate\nstartup mount pfile='/u01/clv/initCLV.ora'\n").exit);
    ASSERT_EQ(0, sh(nid).exit);
    ASSERT_EQ(0, sysdba("CLV", "whenever sqlerror exit failure\nstartup mount pfile='/u01/clv/initCLV.ora'\n"
                               "alter database open resetlogs;\n")
                     .exit);
    EXPECT_EQ("1234568890", fields().at(3)) << "the DBID nid gave it";
    EXPECT_EQ("READ WRITE", fields().at(5));
    const struct {
        const char* query;
        std::string answer;
    } open[] = {
        {"@/kdr/kdr_scripts/maxDbSize.sql 1.5", "6000\n"},
        {"@/kdr/kdr_scripts/dbFreeSize.sql", ""},
        {"@/kdr/kdr_scripts/tempTbsSize.sql", std::to_string(10 << 20) + "\n"},
        {"@/kdr/kdr_scripts/incarnation.sql", "3\n"},
        {"@/kdr/kdr_scripts/checkLogMode.sql", "ARCHIVELOG\n"},
        {"@/kdr/kdr_scripts/checkASMInstance.sql", "0\n"},
        {"@/kdr/kdr_scripts/spFileDetail.sql", ""},
        {"@/kdr/kdr_scripts/controlFileDetail.sql", "/u01/clv/CLV/c1.ctl\n"},
        {"@/kdr/kdr_scripts/datafileDeviceFS.sql", "/u01/clv/CLV\n/u01/clv/img\n"},
        {"select trim(count(ts#)) from v$tablespace;", "3\n"},
        {"select trim(count(file#)) from v$datafile where status != 'OFFLINE';", "2\n"},
        {"select value from v$parameter where upper(name)='DB_RECOVERY_FILE_DEST';", "/u01/clv/fra\n"},
        {"select value from v$parameter where name='cluster_database';", "FALSE\n"},
    };
    for (const auto& q : open)
        EXPECT_EQ(q.answer, view(q.query)) << q.query;

    ASSERT_EQ(0, sysdba("CLV", "shutdown abort\n").exit);
    EXPECT_NE(std::string::npos, view("@/kdr/kdr_scripts/checkLogMode.sql").find("ORA-01034")) << "down";
}

// The query over the backup sets evaluates its dates as Oracle does, range checks and
// format errors included; the profiles' noise goes to stderr only.
TEST_F(OracleSim, BackupSetDatesAndLoginNoise)
{
    sh("oraclesim ctl db start ORCL");
    // Statements with quotes of their own reach the tools from a file (the rig's /u01).
    auto run = [](const std::string& tool, const std::string& input) {
        std::ofstream("/u01/oraclesim_input") << input;
        return sh("su oracle -c 'ORACLE_SID=ORCL1 ORACLE_HOME=" + std::string(kHome) + " " + kHome + "/bin/" + tool +
                  "' < /u01/oraclesim_input");
    };
    const std::string head = "connect / as sysdba\nselect distinct tag from v$BACKUP_PIECE where tag not like "
                             "upper('ORCL_%') and completion_time > ";
    const struct {
        const char* date;
        const char* answer;
    } cases[] = {
        {"to_date(trunc(20261227154723/86400) + 2440588, 'J')", "ORA-01854: julian date must be between 1 and 5373484"},
        {"to_date(trunc(1704448800/86400) + 2440588, 'J') + ((1704448800 - trunc(1704448800/86400)*86400)/86400)", ""},
        {"to_date('20240105100000', 'YYYYMMDDHH24MISS')", ""},
        {"to_date('2024-01-05', 'YYYYMMDDHH24MISS')", "ORA-01861: literal does not match format string"},
        {"to_date(0, 'J')", "ORA-01854: julian date must be between 1 and 5373484"},
    };
    for (const auto& c : cases) {
        const Result r = run("sqlplus -S -L /nolog", head + c.date + ";\nexit\n");
        EXPECT_EQ(0, r.exit) << c.date;
        EXPECT_EQ(std::string(c.answer) + (*c.answer ? "\n" : ""), r.out) << c.date;
    }

    // A level 1 backup on release 12 keeps the copy's tag; a set newer than the date shows.
    const Result backup =
        run("rman", "connect target /\nbackup incremental level 1 for recover of copy with tag 'X_' database;\nexit\n");
    EXPECT_EQ(0, backup.exit) << backup.out;
    EXPECT_EQ("X_\n", run("sqlplus -S -L /nolog", head + "to_date('20000101000000', 'YYYYMMDDHH24MISS') - 1;\n").out);

    ASSERT_EQ(0, sh("oraclesim ctl noise on").exit);
    EXPECT_EQ("value\n", sh("(su - oracle -c 'echo value' 2>/u01/oraclesim_noise)").out);
    EXPECT_NE(std::string::npos, slurp("/u01/oraclesim_noise").find("stty")) << slurp("/u01/oraclesim_noise");
    ASSERT_EQ(0, sh("oraclesim ctl noise off").exit);
    EXPECT_EQ("", sh("su - oracle -c true").out);
    EXPECT_NE(0, sh("oraclesim ctl noise loud").exit);
    sh("oraclesim ctl db stop ORCL");
}

namespace {

// Connects by service name through the listener, one session each; who answered (the
// instance names and Oracle errors seen), how often.
std::map<std::string, int> answering(const std::string& connect, int times)
{
    std::string script;
    for (int i = 0; i < times; ++i)
        script += "connect lsn/pw@" + connect + "\nselect instance_name from v$instance;\n";
    std::ofstream("/tmp/lsn.sql") << script << "exit\n";
    Result r = sh(std::string("su oracle -c 'ORACLE_HOME=") + kHome + " " + kHome + "/bin/sqlplus -s /nolog' < /tmp/lsn.sql");
    std::map<std::string, int> seen;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line != "ERROR:" && line.compare(0, 9, "SP2-0640:") != 0)
            ++seen[line];
    return seen;
}

}  // namespace

// The listener answers for what the running instances register at its address: each
// database's service and the default service of each open PDB, named after it; two
// instances offering one name share its connects, and an instance whose LOCAL_LISTENER
// points elsewhere is not there.
TEST_F(OracleSim, ListenerServesWhatInstancesRegister)
{
    const std::string home = kHome;
    Result none = sh("su oracle -c 'ORACLE_HOME=" + home + " " + home + "/bin/lsnrctl status'");
    EXPECT_EQ(1, none.exit);
    EXPECT_NE(std::string::npos, none.out.find("Connecting to (DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=")) << none.out;
    EXPECT_NE(std::string::npos, none.out.find("(PORT=1521)))\nTNS-12541: TNS:no listener")) << none.out;
    EXPECT_EQ((std::map<std::string, int>{{"ORA-12541: TNS:no listener", 1}}), answering("//localhost:1521/pdb1", 1));

    Result started = sh("oraclesim ctl proc start --user oracle --cwd " + home + " tnslsnr LISTENER -inherit");
    ASSERT_EQ(0, started.exit) << started.out;
    const std::string pid = started.out.substr(0, started.out.find('\n'));
    // LSA and LSB both have a PDB1, saved open; LSC registers with a listener on port 1599, which
    // nobody runs; LSD's PDB1 stays MOUNTED when it starts, its state never saved.
    const std::map<std::string, std::string> extra = {
        {"LSA", "--set 'pdbs=PDB1 PDB2' --set 'pdbsaved=PDB1 PDB2'"}, {"LSB", "--set pdbs=PDB1 --set pdbsaved=PDB1"},
        {"LSD", "--set pdbs=PDB1"},
        {"LSC", "--set pdbs=PDB1 --set \"pfile=*.local_listener='(ADDRESS=(PROTOCOL=TCP)(HOST=localhost)(PORT=1599))'\""}};
    for (const auto& [db, more] : extra) {
        rig::ctl("db add " + db + " --home " + home + " --user lsn --password pw " + more);
        rig::ctl("db start " + db);
    }
    sh("su oracle -c 'ORACLE_SID=LSD ORACLE_HOME=" + home + " " + home +
       "/bin/sqlplus -s / as sysdba' <<'EOF'\nshutdown immediate\nstartup\nexit\nEOF");
    Result services = sh("su oracle -c 'ORACLE_HOME=" + home + " " + home + "/bin/lsnrctl services'");
    EXPECT_EQ(0, services.exit) << services.out;
    for (const char* shown : {"Service \"lsa\" has 1 instance(s).\n  Instance \"LSA\", status READY, has 1 handler(s) "
                              "for this service...\n    Handler(s):\n      \"DEDICATED\" established:0 refused:0 "
                              "state:ready\n         LOCAL SERVER\n",
                              "Service \"pdb1\" has 2 instance(s).\n  Instance \"LSA\", status READY",
                              "Service \"pdb2\" has 1 instance(s).", "The command completed successfully\n"})
        EXPECT_NE(std::string::npos, services.out.find(shown)) << shown << "\n" << services.out;
    EXPECT_EQ(std::string::npos, services.out.find("\"LSC\"")) << services.out;
    Result status = sh("su oracle -c 'ORACLE_HOME=" + home + " " + home + "/bin/lsnrctl status LISTENER'");
    for (const char* shown : {"STATUS of the LISTENER\n------------------------\nAlias                     LISTENER\n",
                              "Listening Endpoints Summary...\n  (DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=",
                              "Services Summary...\nService \"lsa\" has 1 instance(s).\n"})
        EXPECT_NE(std::string::npos, status.out.find(shown)) << shown << "\n" << status.out;
    EXPECT_EQ(std::string::npos, status.out.find("Handler(s)")) << status.out;

    // pdb1 is offered by LSA and LSB: connects land on either, now one, now the other.
    const std::map<std::string, int> spread = answering("//localhost:1521/pdb1", 40);
    EXPECT_EQ(2u, spread.size()) << spread.size();
    EXPECT_GT(spread.count("LSA") ? spread.at("LSA") : 0, 0);
    EXPECT_GT(spread.count("LSB") ? spread.at("LSB") : 0, 0);
    struct Case {
        const char* connect;
        const char* answer;
    };
    for (const Case& c : std::vector<Case>{{"//127.0.0.1/pdb2", "LSA"},
                                           {"localhost:1521/LSB", "LSB"},
                                           {"//localhost:1521/nothing",
                                            "ORA-12514: TNS:listener does not currently know of service requested in "
                                            "connect descriptor"},
                                           {"//localhost:1599/lsc", "ORA-12541: TNS:no listener"},
                                           {"//far.example.com:1521/lsa",
                                            "ORA-12545: Connect failed because target host or object does not exist"}})
        EXPECT_EQ((std::map<std::string, int>{{c.answer, 1}}), answering(c.connect, 1)) << c.connect;
    rig::ctl("proc stop " + pid);
    for (const char* db : {"LSA", "LSB", "LSC", "LSD"})
        rig::ctl(std::string("db stop ") + db);
}
