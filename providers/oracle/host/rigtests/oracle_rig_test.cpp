// The Oracle runners on the simulated host with the stand-in Oracle: what the helper
// scripts receive (record mode) and what the real helpers make of it (production mode).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleMgrAccessor.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/PSHelper.h"
#include "providers/oracle/host/ShellUtil.h"
#include "oraclesim/tests/RigSupport.h"
#include "qrn/common/utils/EncKeys.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace fs = std::filesystem;
using rig::ctl;
using rig::has;
using rig::journal;
using rig::sh;

namespace {

const std::string kHome = "/u01/app/oracle/product/19";
const std::string kPassword = "Se;cr$t'x y@z";  // Oracle passwords hold no double quote
const std::string kOsLogin = "\"/ as sysdba|" + kHome + "|PROD|PROD|os|\"";
const std::string kDbLogin = "\"sys/xxx@PROD as sysdba|" + kHome + "|PROD|PROD|db|\"";

void writeKeys()
{
    fs::create_directories("/kdr/config");
    std::string hex;
    auto bytes = [&](int n, int seed) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", (i * 37 + seed) & 0xff);
            s += b;
        }
        return s;
    };
    const std::string path = "/kdr/config/connector.keys";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string text = "mask = 5a\nblowfish = " + bytes(16, 1) + "\naes256 = " + bytes(32, 2) +
                             "\nhmac = " + bytes(64, 3) + "\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
    ::close(fd);
    std::string error;
    ASSERT_TRUE(EncKeys::instance().loadFile(path, &error)) << error;
}

class OracleRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rig::rigAvailable())
            return;
        writeKeys();
        fs::create_directories("/var/kdr/log");
        ctl("home add " + kHome + " --owner oracle --version 19.3.0.0.0 --base /u01/app/oracle --nls");
        ctl("db add PROD --home " + kHome + " --tz US/Pacific --user sys --password " + rig::quote(kPassword) +
            " --set " + rig::quote("select name from v$database=PROD") + " --set " +
            rig::quote("select nothing from dual="));
        ctl("db start PROD");
    }

    void SetUp() override
    {
        if (!rig::rigAvailable())
            GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
        ctl("journal reset");
        ctl("fault clear");
        OracleUtil::laydownSecret(kPassword, "PROD", PSHelper::TYPE_DATABASE);
    }

    OracleMgrAccessor accessor;
};

class RecordMode : public OracleRig {
protected:
    void SetUp() override
    {
        OracleRig::SetUp();
        if (!IsSkipped())
            ctl("helpers record");
    }
    void TearDown() override
    {
        if (!IsSkipped())
            ctl("helpers production");
    }
    // The one line the helper read, and its environment record.
    std::string onlyCall(const char* helper)
    {
        auto calls = journal(helper);
        EXPECT_EQ(1u, calls.size());
        return calls.empty() ? std::string() : calls[0];
    }
};

}  // namespace

TEST_F(RecordMode, LinesAsTheHelpersReadThem)
{
    struct Case {
        const char* what;
        int kind;  // 0 query, 1 script, 2 rman
        std::string login, command, line;
    };
    const Case cases[] = {
        {"OS login, statement with an escaped dollar", 0, kOsLogin, "select NAME from v\\\\\\$database",
         "/ as sysdba;select NAME from v\\$database;PROD;PROD;os;'';" + kHome},
        {"database login, script and listener", 1, "\"sys/xxx@svc as sysdba|" + kHome + "|PROD|PROD|db|LSNR\"",
         "validateCredentials.sql", "sys/xxx@svc as sysdba;@/kdr/kdr_scripts/validateCredentials.sql;PROD;PROD;db;LSNR;" + kHome},
        {"a | inside the connect text", 0, "\"a|b/xxx@svc|" + kHome + "|PROD|PROD|db|\"", "select 1 from dual",
         "a|b/xxx@svc;select 1 from dual;PROD;PROD;db;'';" + kHome},
        {"empty listener and home", 0, "\"/ as sysdba||PROD|PROD|os|\"", "select 1 from dual",
         "/ as sysdba;select 1 from dual;PROD;PROD;os;'';''"},
        {"an argument kept as one quoted word", 1, kOsLogin, "arch.sql \\\"to_date('2020-01-01', 'YYYY-MM-DD')\\\"",
         "/ as sysdba;@/kdr/kdr_scripts/arch.sql \"to_date('2020-01-01', 'YYYY-MM-DD')\";PROD;PROD;os;'';" + kHome},
        {"shell text stays text", 0, kOsLogin, "select '$(id)' || '`id`' from dual",
         "/ as sysdba;select '$(id)' || '`id`' from dual;PROD;PROD;os;'';" + kHome},
        {"rman with its log", 2, "\"sys/xxx@PROD NOCATALOG|" + kHome + "|PROD|PROD|db|\"", "backup database",
         "sys/xxx@PROD NOCATALOG,backup database,/var/kdr/log/PROD_rman.log,PROD,PROD,db,'',"+ kHome},
    };
    for (const auto& c : cases) {
        ctl("journal reset");
        std::string result = "old";
        int rc = c.kind == 0   ? accessor.executeSqlQuery(c.login, c.command, result)
                 : c.kind == 1 ? accessor.executeSqlScript(c.login, c.command, result)
                               : accessor.executeRmanCmd(c.login, c.command, "/var/kdr/log/PROD_rman.log", result);
        EXPECT_EQ(0, rc) << c.what;
        EXPECT_EQ("", result) << c.what << ": the helper answered nothing";
        const std::string call = onlyCall(c.kind == 2 ? "rmanShell" : "sqlplusShell");
        EXPECT_TRUE(has(call, "stdin", c.line + "\n")) << c.what << "\n" << call;
        EXPECT_TRUE(call.find("\"argv\":[\"/kdr/kdr_scripts/./" + std::string(c.kind == 2 ? "rmanShell.sh" : "sqlplusShell.sh") + "\"]") != std::string::npos) << call;
        EXPECT_TRUE(call.find("\"KDR_AGENT\":") != std::string::npos) << call;
    }
}

TEST_F(RecordMode, NothingRunsForAnEmptyConnectOrDatabase)
{
    std::string result = "kept";
    EXPECT_EQ(-1, accessor.executeSqlQuery("\"|" + kHome + "|PROD|PROD|os|\"", "select 1 from dual", result));
    EXPECT_EQ(-1, accessor.executeSqlQuery("\"/ as sysdba|" + kHome + "||PROD|os|\"", "select 1 from dual", result));
    EXPECT_EQ(-1, accessor.executeRmanCmd("\"|" + kHome + "|PROD|PROD|db|\"", "x", "/var/kdr/log/l", result));
    EXPECT_EQ("kept", result);
    EXPECT_TRUE(journal("sqlplusShell").empty());
    EXPECT_TRUE(journal("rmanShell").empty());
}

TEST_F(RecordMode, OutputIsTrimmedAndFailuresKeepTheirText)
{
    ctl("fault add --tool sqlplusShell --times 1 --stdout \"$(printf '  42\\r')\"");
    ctl("fault add --tool sqlplusShell --times 1 --exit 1 --stdout 'ORA-00942: table or view does not exist'");
    std::string result;
    EXPECT_EQ(0, accessor.executeSqlQuery(kOsLogin, "select 42 from dual", result));
    EXPECT_EQ("42", result);
    EXPECT_EQ(-1, accessor.executeSqlQuery(kOsLogin, "select x from y", result));
    EXPECT_EQ("ORA-00942: table or view does not exist", result);
    EXPECT_EQ(0, accessor.executeSqlQuery(kOsLogin, "select 1 from dual", result)) << "both rules used up";
    EXPECT_EQ("", result);
}

TEST_F(RecordMode, TimeZoneOfTheInstanceMonitor)
{
    // oratab names the home, not these SIDs (as for RAC instances and clones).
    const std::string oratab = fs::exists("/etc/oratab") ? rig::slurp("/etc/oratab") : std::string();
    std::ofstream("/etc/oratab", std::ios::app) << "PROD:" << kHome << ":N\n";
    const struct {
        const char* sid;
        const char* env;     // "" for a monitor without TZ; nullptr for none running
        const char* forged;  // TZ of another user's process of that name, started first; nullptr for none
        const char* tz;      // "" when the helper must get none
        bool setuid = false;  // the other user ran the owner's setuid oracle binary under that name
    } cases[] = {
        {"TZA", "TZ=US/Pacific", nullptr, "US/Pacific"},
        {"TZB", "TZ=localtime", nullptr, ""},
        {"TZC", "TZ=US/Pacific;id", nullptr, ""},
        {"TZD", "", nullptr, ""},
        {"TZE", nullptr, nullptr, ""},
        {"TZF", "TZ=US/Pacific", "TZ=Asia/Tokyo", "US/Pacific"},
        {"TZG", nullptr, "TZ=Asia/Tokyo", ""},
        {"TZI", "TZ=US/Pacific", "TZ=Asia/Tokyo", "US/Pacific", true},
        {"TZJ", nullptr, "TZ=Asia/Tokyo", "", true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> pids;
        const auto start = [&](const char* user, const char* env) {
            auto r = sh(std::string("oraclesim ctl proc start --user ") + user + " --cwd / " +
                        (*env ? std::string("--env ") + rig::quote(env) + " " : std::string()) + "ora_pmon_" + c.sid);
            ASSERT_EQ(0, r.exit) << r.out;
            pids.push_back(r.out.substr(0, r.out.find('\n')));
        };
        if (c.forged)
            start(c.setuid ? "oracle --ruser nobody" : "nobody", c.forged);
        if (c.env)
            start("oracle", c.env);
        EXPECT_EQ(c.tz, OracleUtil::getInstanceTZ(c.sid)) << c.sid;
        EXPECT_EQ(c.tz, OracleUtil::getInstanceTZ(c.sid, kHome)) << c.sid;
        ctl("journal reset");
        std::string result;
        const std::string login = std::string("\"/ as sysdba|") + kHome + "|PROD|" + c.sid + "|os|\"";
        EXPECT_EQ(0, accessor.executeSqlQuery(login, "select 1 from dual", result));
        const std::string call = onlyCall("sqlplusShell");
        if (*c.tz)
            EXPECT_TRUE(has(call, "TZ", c.tz)) << c.sid << "\n" << call;
        else
            EXPECT_EQ(std::string::npos, call.find("\"TZ\":")) << c.sid << "\n" << call;
        for (const std::string& pid : pids)
            ctl("proc stop " + pid);
    }
    // A home whose oracle binary is another user's runs no monitor of this instance.
    const std::string pid = sh("oraclesim ctl proc start --user oracle --cwd / --env TZ=US/Pacific ora_pmon_TZH").out;
    const std::string other = "/u01/app/other";
    fs::create_directories(other + "/bin");
    std::ofstream(other + "/bin/oracle") << "";
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    EXPECT_EQ(0, ::chown((other + "/bin/oracle").c_str(), nobody->pw_uid, nobody->pw_gid));
    EXPECT_EQ("", OracleUtil::getInstanceTZ("TZH", other));
    EXPECT_EQ("US/Pacific", OracleUtil::getInstanceTZ("TZH", kHome));
    ctl("proc stop " + pid.substr(0, pid.find('\n')));
    fs::remove_all(other);
    std::ofstream("/etc/oratab") << oratab;
}

class ProductionMode : public OracleRig {};

TEST_F(ProductionMode, DatabaseLoginThroughTheRealHelper)
{
    std::string result;
    ASSERT_EQ(0, accessor.executeSqlQuery(kDbLogin, "select name from v\\\\\\$database", result)) << result;
    EXPECT_EQ("PROD", result);
    auto calls = journal("sqlplus");
    ASSERT_EQ(1u, calls.size());
    const std::string& call = calls[0];
    EXPECT_NE(std::string::npos, call.find("\"uid\":54321")) << call;
    EXPECT_NE(std::string::npos, call.find("\"argv\":[\"" + kHome + "/bin/sqlplus\",\"-S\",\"-L\",\"/nolog\"]")) << call;
    EXPECT_NE(std::string::npos, call.find(rig::json("connect sys/\"<password>\"@PROD as sysdba\n"))) << call;
    // The answer is framed: what glogin.sql or login.sql print stays outside.
    EXPECT_NE(std::string::npos,
              call.find(rig::json("\nprompt KDR_RESULT_BEGIN\nselect name from v$database;\nprompt KDR_RESULT_END\nexit\n")))
        << call;
    EXPECT_EQ(std::string::npos, call.find(rig::json(kPassword))) << "the journal never sees the password";
    EXPECT_TRUE(has(call, "ORACLE_SID", "PROD")) << call;
    EXPECT_TRUE(has(call, "ORACLE_HOME", kHome)) << call;
    EXPECT_TRUE(has(call, "TZ", "US/Pacific")) << call;
    EXPECT_TRUE(has(call, "caller_script", "/kdr/kdr_scripts/./sqlplusShell.sh")) << call;

    EXPECT_EQ(0, accessor.executeSqlQuery(kOsLogin, "select nothing from dual", result));
    EXPECT_EQ("no output", result);
    EXPECT_EQ(0, accessor.executeSqlQuery(kOsLogin, "@/kdr/kdr_scripts/TZconvert.sql '2020-09-13 12:26:40' 'US/Pacific'",
                                          result));
    EXPECT_EQ("2020-09-13 05:26:40", result);
    EXPECT_EQ(0, accessor.executeSqlQuery(kOsLogin, "selct typo", result));
    EXPECT_NE(std::string::npos, result.find("SP2-0734")) << result;
}

TEST_F(ProductionMode, BadPasswordAndCredentialCheck)
{
    OracleInstance db("PROD", "sys", "");
    db.setOSAuth(false);
    db.setOracleHome(kHome);
    db.setServiceName("PROD");
    std::string message;
    EXPECT_TRUE(db.validateCredentials(message)) << message;
    EXPECT_EQ("keldora", message);

    OracleUtil::laydownSecret("wrong", "PROD", PSHelper::TYPE_DATABASE);
    EXPECT_FALSE(db.validateCredentials(message));
    EXPECT_NE(std::string::npos, message.find("ORA-01017")) << message;
    std::string result;
    EXPECT_EQ(-1, accessor.executeSqlQuery(kDbLogin, "select name from v\\\\\\$database", result));
    EXPECT_NE(std::string::npos, result.find("ORA-01017")) << result;

    ctl("db stop PROD");
    EXPECT_EQ(-1, accessor.executeSqlQuery(kOsLogin, "select 1 from dual", result));
    EXPECT_NE(std::string::npos, result.find("ORA-01034")) << result;
    ctl("db start PROD");
}

// A stored password is the one text of a login that no check of the record sees. A line
// end in it would end the CONNECT line, and the rest would be a SQL*Plus command of its
// own (HOST runs it in a shell as the home's owner); a double quote would end the quoted
// password. No Oracle password holds either.
TEST_F(ProductionMode, StoredPasswordThatWouldEndTheConnectIsRefused)
{
    const std::string canary = "/tmp/kdr_secret_canary";
    const std::string hostile[] = {"x\nhost touch " + canary + " #", "x\"@PROD\nhost touch " + canary + " #",
                                   "x\"y", "x\rhost touch " + canary + " #"};
    OracleInstance db("PROD", "sys", "");
    db.setOSAuth(false);
    db.setOracleHome(kHome);
    db.setServiceName("PROD");
    const std::string path = PSHelper::getSecretPath("PROD", PSHelper::TYPE_DATABASE);
    for (const std::string& secret : hostile) {
        SCOPED_TRACE(secret);
        fs::remove(canary);
        std::string message;
        OracleUtil::laydownSecret(secret, "PROD", PSHelper::TYPE_DATABASE);
        EXPECT_FALSE(fs::exists(path)) << "laid down";
        EXPECT_FALSE(db.validateCredentials(message));
        EXPECT_FALSE(fs::exists(canary)) << message;
        // Such a file already there, as an earlier agent laid it: the helper reads it.
        const std::string text = OracleUtil::encrypt(secret);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
        ::close(fd);
        EXPECT_FALSE(db.validateCredentials(message));
        EXPECT_NE(std::string::npos, message.find("stored password")) << message;
        EXPECT_FALSE(fs::exists(canary)) << message;
        ctl("journal reset");
        EXPECT_EQ(-1, accessor.executeRmanCmd("\"sys/xxx@PROD NOCATALOG|" + kHome + "|PROD|PROD|db|\"",
                                              "list backup;", "/var/kdr/log/PROD_rman.log", message));
        EXPECT_NE(std::string::npos, message.find("stored password")) << message;
        EXPECT_TRUE(journal("rman").empty()) << "RMAN never started";
    }
    OracleUtil::laydownSecret(kPassword, "PROD", PSHelper::TYPE_DATABASE);
    std::string message;
    EXPECT_TRUE(db.validateCredentials(message)) << message;
}

TEST_F(ProductionMode, HomesAndNamesTheHelpersRefuse)
{
    const std::string rootHome = "/u01/app/rootowned";
    const std::string shared = "/u01/app/shared";
    fs::create_directories(rootHome + "/bin");
    ctl("home add " + shared + " --owner oracle --version 19.3.0.0.0");
    ASSERT_EQ(0, ::chmod(shared.c_str(), 0775));
    fs::create_directories("/u01/app/real");
    ctl("home add /u01/app/real --owner oracle --version 19.3.0.0.0");
    fs::create_symlink("/u01/app/real", "/u01/app/alias");
    // root's, with an oracle binary of another account than its bin folder's.
    const std::string mixed = "/u01/app/mixed";
    ctl("home add " + mixed + " --owner oracle --version 19.3.0.0.0");
    ASSERT_EQ(0, ::lchown(mixed.c_str(), 0, 0));
    ASSERT_EQ(0, ::lchown((mixed + "/bin/oracle").c_str(), 54322, 0));
    const struct {
        const char* what;
        std::string line;
        bool rman;
    } cases[] = {
        {"root's home", "/ as sysdba;select 1 from dual;PROD;PROD;os;'';" + rootHome, false},
        {"root's home, oracle not bin's", "/ as sysdba;select 1 from dual;PROD;PROD;os;'';" + mixed, false},
        {"group-writable home", "/ as sysdba;select 1 from dual;PROD;PROD;os;'';" + shared, false},
        {"home through a link", "/ as sysdba;select 1 from dual;PROD;PROD;os;'';/u01/app/alias", false},
        {"relative home", "/ as sysdba;select 1 from dual;PROD;PROD;os;'';u01/app/real", false},
        {"database ../x", "/ as sysdba;select 1 from dual;../x;PROD;os;'';" + kHome, false},
        {"instance with ;", "/ as sysdba;select 1 from dual;PROD;a b;os;'';" + kHome, false},
        {"script elsewhere", "/ as sysdba;@/tmp/x.sql;PROD;PROD;os;'';" + kHome, false},
        {"script climbing out", "/ as sysdba;@/kdr/kdr_scripts/../../tmp/x.sql;PROD;PROD;os;'';" + kHome, false},
        {"rman log elsewhere", "/ ,backup database,/tmp/r.log,PROD,PROD,os,'',"+ kHome, true},
        {"rman log below a folder", "/ ,backup database,/var/kdr/log/a/r.log,PROD,PROD,os,'',"+ kHome, true},
    };
    for (const auto& c : cases) {
        ctl("journal reset");
        auto r = sh("printf '%s\\n' " + rig::quote(c.line) + " | /kdr/kdr_scripts/" +
                    (c.rman ? "rmanShell.sh" : "sqlplusShell.sh"));
        EXPECT_EQ(2, r.exit) << c.what << ": " << r.out;
        EXPECT_TRUE(journal("sqlplus").empty() && journal("rman").empty()) << c.what;
    }
    std::string result = "kept";
    EXPECT_EQ(-1, accessor.executeSqlQuery("\"/ as sysdba|" + kHome + "|../x|PROD|os|\"", "select 1 from dual", result));
    EXPECT_EQ("kept", result);
}

TEST_F(ProductionMode, GridHomeOfRootRunsAsTheOwnerOfItsSoftware)
{
    // As the clusterware's root script leaves it: the folder root's, bin/ and the
    // binaries the grid user's.
    const std::string grid = "/u01/app/19.0.0/grid";
    ctl("home add " + grid + " --owner grid --version 19.3.0.0.0 --grid");
    struct stat st;
    ASSERT_EQ(0, ::stat(grid.c_str(), &st));
    ASSERT_EQ(0u, st.st_uid);
    auto r = sh("printf '%s\\n' " + rig::quote("/ as sysdba;select 1 from dual;PROD;+ASM1;os;'';" + grid) +
                " | /kdr/kdr_scripts/sqlplusShell.sh");
    EXPECT_NE(2, r.exit) << r.out;
    const auto calls = journal("sqlplus");
    ASSERT_EQ(1u, calls.size()) << r.out;
    EXPECT_NE(std::string::npos, calls[0].find("\"uid\":54322")) << calls[0];
    EXPECT_TRUE(has(calls[0], "ORACLE_HOME", grid)) << calls[0];
}

TEST_F(ProductionMode, RmanAppendsToItsLogAsTheOwner)
{
    const std::string log = "/var/kdr/log/PROD_rman.log";
    fs::remove(log);
    std::string result;
    ASSERT_EQ(0, accessor.executeRmanCmd("\"sys/xxx@PROD NOCATALOG|" + kHome + "|PROD|PROD|db|\"",
                                         "run { " + OracleMgrAccessor::getRmanLogTimestamp(log) + "; }", log, result))
        << result;
    EXPECT_NE(std::string::npos, result.find("Recovery Manager complete.")) << result;
    struct stat st;
    ASSERT_EQ(0, ::lstat(log.c_str(), &st));
    EXPECT_EQ(54321u, st.st_uid);
    EXPECT_EQ(0640u, st.st_mode & 07777);
    const std::string text = rig::slurp(log);
    EXPECT_NE(std::string::npos, text.find("Recovery Manager complete.")) << text;
    EXPECT_NE(std::string::npos, text.find(" 20")) << "a date line: " << text;
    auto calls = journal("rman");
    ASSERT_EQ(1u, calls.size());
    EXPECT_NE(std::string::npos, calls[0].find(rig::json("connect target sys/\"<password>\"@PROD\n"))) << calls[0];

    // A link planted as the log is refused.
    fs::remove(log);
    fs::create_symlink("/etc/passwd", log);
    EXPECT_EQ(-1, accessor.executeRmanCmd("\"/ NOCATALOG|" + kHome + "|PROD|PROD|os|\"", "backup database", log, result));
    fs::remove(log);
}

TEST_F(ProductionMode, SuAsTheOwnerKeepsTheCommand)
{
    std::string out;
    EXPECT_EQ(0, ShellUtil::executeShellSu("id -u; printf '%s\\n' 'it'\"'\"'s'", "oracle", out, 0, true));
    EXPECT_EQ("54321\nit's", out);
    out.clear();
    EXPECT_EQ(-1, ShellUtil::executeShellSu("id", "oracle;id", out, 0, true));
    EXPECT_EQ("", out);
    out.clear();
    EXPECT_EQ(0, ShellUtil::executeShellHideInputSu("cat; id -u", "\"line \\$x\"", "grid", out, 0, true));
    EXPECT_EQ("line $x\n54322", out);
    OracleMgrAccessor a;
    out.clear();
    EXPECT_EQ(0, a.executeRestoreCommand("oracle", "echo restored", out));
    EXPECT_EQ("restored", out);
}

// The login profiles write on stderr, as real ones do; results hold standard output only.
TEST_F(ProductionMode, StderrOfLoginsAndCommandsStaysOutOfResults)
{
    ctl("noise on");
    const struct {
        const char* what;
        std::function<int(std::string&)> run;
        const char* result;
    } cases[] = {
        {"su", [](std::string& o) { return ShellUtil::executeShellSu("echo value", "oracle", o, 0, true); }, "value"},
        {"su of grid", [](std::string& o) { return ShellUtil::executeShellSu("echo value", "grid", o, 0, true); },
         "value"},
        {"login shell", [](std::string& o) { return ShellUtil::executeLoginShell("echo value", "oracle", {}, o, true); },
         "value"},
        {"input through su",
         [](std::string& o) { return ShellUtil::executeShellHideInputSu("cat", "\"line\"", "grid", o, 0, true); },
         "line"},
        // The first command's error is no owner of a home that is gone.
        {"pipeline", [](std::string& o) { return ShellUtil::execute("ls -ld /u01/gone | awk '{print $3}'", o, 0, true); },
         ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(0, c.run(out)) << c.what;
        EXPECT_EQ(c.result, out) << c.what;
    }
    ctl("noise off");
}

namespace {

// The personality's exit code and what it printed on standard output into a file (not a
// terminal); standard error stays out of it.
rig::Run decode(const std::string& args)
{
    rig::Run r = sh("( \"$KDR_AGENT\" " + args + " > /var/kdr/decode.out )");
    r.out = rig::slurp("/var/kdr/decode.out");
    return r;
}

}  // namespace

TEST_F(ProductionMode, SecretsAndDecode)
{
    const std::string path = PSHelper::getSecretPath("PROD", PSHelper::TYPE_DATABASE);
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(std::string::npos, rig::slurp(path).find("Se;cr")) << "stored encrypted";

    const struct {
        const char* args;
        std::string out;
    } cases[] = {
        {"decode -d PROD dp", kPassword + "\n"},
        {"DECODE -D PROD dp", kPassword + "\n"},
        {"decode -d PROD cp", ""},
        {"decode -d PROD", ""},
        {"decode -x PROD dp", ""},
        {"decode -d ../x dp", ""},
    };
    for (const auto& c : cases) {
        auto r = decode(c.args);
        EXPECT_EQ(0, r.exit) << c.args;
        EXPECT_EQ(c.out, r.out) << c.args;
    }

    // Laying down again replaces the file; a link planted there is not written through.
    OracleUtil::laydownSecret("second", "PROD", PSHelper::TYPE_DATABASE);
    EXPECT_EQ("second\n", decode("decode -d PROD dp").out);
    fs::remove(path);
    const std::string victim = "/var/kdr/victim";
    { std::ofstream(victim) << "keep"; }
    fs::create_symlink(victim, path);
    OracleUtil::laydownSecret("third", "PROD", PSHelper::TYPE_DATABASE);
    EXPECT_EQ("keep", rig::slurp(victim));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ("third\n", decode("decode -d PROD dp").out);

    // Only a root-owned regular file is handed out.
    ASSERT_EQ(0, ::chown(path.c_str(), 54321, 54321));
    EXPECT_EQ("", decode("decode -d PROD dp").out);
    OracleUtil::cleanupSecret("PROD", PSHelper::TYPE_DATABASE);
    EXPECT_FALSE(fs::exists(path));
    fs::remove(victim);

    // Never onto a terminal.
    OracleUtil::laydownSecret(kPassword, "PROD", PSHelper::TYPE_DATABASE);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const char* agent = std::getenv("KDR_AGENT");
        ::execl(agent, agent, "decode", "-d", "PROD", "dp", static_cast<char*>(nullptr));
        ::_exit(126);
    }
    std::string seen;
    char buf[256];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0)
        seen.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_EQ(std::string::npos, seen.find("Se;cr")) << seen;
}

// A secret file that is there but does not decrypt (another install's keys, a cut or
// damaged file) is no password: the helper must not try the account with an empty one,
// which only fails and counts against the account's failed logins.
TEST_F(ProductionMode, SecretThatDoesNotDecryptIsNoPassword)
{
    const std::string path = PSHelper::getSecretPath("PROD", PSHelper::TYPE_DATABASE);
    const std::string good = OracleUtil::encrypt(kPassword);
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"plain text", "hello"},
        {"cut short", good.substr(0, good.size() / 2)},
        {"one character changed", good.substr(0, good.size() - 6) + (good[good.size() - 6] == 'A' ? "B" : "A") +
                                      good.substr(good.size() - 5)},
        {"a NUL byte", std::string("\0", 1) + good},
    };
    OracleInstance db("PROD", "sys", "");
    db.setOSAuth(false);
    db.setOracleHome(kHome);
    db.setServiceName("PROD");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        }
        ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
        auto r = decode("decode -d PROD dp");
        EXPECT_NE(0, r.exit);
        EXPECT_EQ("", r.out);

        ctl("journal reset");
        std::string message;
        EXPECT_FALSE(db.validateCredentials(message));
        EXPECT_NE(std::string::npos, message.find("stored password")) << message;
        EXPECT_TRUE(journal("sqlplus").empty()) << "no login tried";
        EXPECT_EQ(-1, accessor.executeRmanCmd("\"sys/xxx@PROD NOCATALOG|" + kHome + "|PROD|PROD|db|\"",
                                              "list backup;", "/var/kdr/log/PROD_rman.log", message));
        EXPECT_NE(std::string::npos, message.find("stored password")) << message;
        EXPECT_TRUE(journal("rman").empty()) << "RMAN never started";
    }

    // An empty file is a stored empty password, and a password that cannot be handed
    // over is not reported as handed over.
    {
        std::ofstream(path, std::ios::trunc);
    }
    auto empty = decode("decode -d PROD dp");
    EXPECT_EQ(0, empty.exit);
    EXPECT_EQ("\n", empty.out);
    OracleUtil::laydownSecret(kPassword, "PROD", PSHelper::TYPE_DATABASE);
    EXPECT_NE(0, sh("\"$KDR_AGENT\" decode -d PROD dp > /dev/full").exit);
    std::string message;
    EXPECT_TRUE(db.validateCredentials(message)) << message;
}

TEST_F(ProductionMode, InstanceTimeZoneAndConversion)
{
    EXPECT_EQ("US/Pacific", OracleUtil::getInstanceTZ("PROD", kHome));
    auto db = std::make_shared<OracleInstance>("PROD");
    db->setOracleHome(kHome);
    db->setInstanceTZ("US/Pacific");
    EXPECT_EQ("2020-09-13 05:26:40", OracleUtil::convertTime("2020-09-13 12:26:40", db));
    db->setInstanceTZ("Not/AZone");
    EXPECT_EQ("2020-09-13 12:26:40", OracleUtil::convertTime("2020-09-13 12:26:40", db)) << "ORA- keeps the time";
    db->setInstanceTZ("US/Pacific';drop");
    EXPECT_EQ("2020-09-13 12:26:40", OracleUtil::convertTime("2020-09-13 12:26:40", db));
}

TEST_F(ProductionMode, TnsAdminFolderOfTheDatabase)
{
    const std::string file = "/kdr/kdr_scripts/TNSADMIN_PROD.tns";
    fs::create_directories("/u01/tns/first");
    fs::create_directories("/u01/tns/second");
    fs::create_directories("/u01/tns/open");
    ASSERT_EQ(0, ::chmod("/u01/tns/open", 0777));
    OracleUtil::cleanupUserTNSAdmin("PROD");
    OracleUtil::processUserDefinedTNSAdmin("tnsadmindir#/u01/tns/open", "PROD");
    EXPECT_FALSE(fs::exists(file)) << "a folder anyone can write to";
    OracleUtil::processUserDefinedTNSAdmin("tnsadmindir#u01/tns/first", "PROD");
    EXPECT_FALSE(fs::exists(file)) << "a relative folder";
    OracleUtil::processUserDefinedTNSAdmin("tnsadmindir#/u01/tns/missing", "PROD");
    EXPECT_FALSE(fs::exists(file));
    OracleUtil::processUserDefinedTNSAdmin("tnsadmindir#/u01/tns/first", "PROD");
    OracleUtil::processUserDefinedTNSAdmin("<app tnsadmindir=\"/u01/tns/second\"/>", "PROD");
    EXPECT_EQ("/u01/tns/first", rig::slurp(file)) << "the first folder stays";

    std::string result;
    ASSERT_EQ(0, accessor.executeSqlQuery(kOsLogin, "select nothing from dual", result)) << result;
    auto calls = journal("sqlplus");
    ASSERT_EQ(1u, calls.size());
    EXPECT_TRUE(has(calls[0], "TNS_ADMIN", "/u01/tns/first")) << calls[0];

    // A folder that someone else may change is not handed to the tools.
    { std::ofstream(file, std::ios::trunc) << "/u01/tns/open"; }
    ctl("journal reset");
    ASSERT_EQ(0, accessor.executeSqlQuery(kOsLogin, "select nothing from dual", result)) << result;
    calls = journal("sqlplus");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(std::string::npos, calls[0].find("\"TNS_ADMIN\"")) << calls[0];

    OracleUtil::cleanupUserTNSAdmin("PROD");
    EXPECT_FALSE(fs::exists(file));

    // The agent judges the folder by the helpers' rule: one of the home's owner is taken,
    // one of another account (grid's) is refused by its reason, never dropped later unsaid.
    fs::create_directories("/u01/tns/oracle");
    fs::create_directories("/u01/tns/grid");
    ASSERT_EQ(0, rig::sh("chown oracle /u01/tns/oracle && chown grid /u01/tns/grid").exit);
    EXPECT_EQ("", OracleUtil::processUserDefinedTNSAdmin("tnsadmindir#/u01/tns/oracle", "PROD", kHome));
    EXPECT_EQ("/u01/tns/oracle", rig::slurp(file));
    ctl("journal reset");
    ASSERT_EQ(0, accessor.executeSqlQuery(kOsLogin, "select nothing from dual", result)) << result;
    calls = journal("sqlplus");
    ASSERT_EQ(1u, calls.size());
    EXPECT_TRUE(has(calls[0], "TNS_ADMIN", "/u01/tns/oracle")) << calls[0];
    OracleUtil::cleanupUserTNSAdmin("PROD");
    const std::string gridUid = rig::sh("id -u grid").out;
    const std::string refusal = "tnsadmindir /u01/tns/grid of PROD belongs to uid " +
                                gridUid.substr(0, gridUid.find_last_not_of("\n") + 1) +
                                ", neither root nor the owner of the Oracle home: not used";
    EXPECT_EQ(refusal, OracleUtil::processUserDefinedTNSAdmin("tnsadmindir#/u01/tns/grid", "PROD", kHome));
    EXPECT_FALSE(fs::exists(file));
    OracleInstance db("PROD", "sys", "pw");
    db.setOptions("tnsadmindir#/u01/tns/grid");
    db.setOracleHome(kHome);
    std::string why;
    EXPECT_FALSE(db.validateCredentials(why));
    EXPECT_EQ(refusal, why);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ProductionMode, HostsShellsAndDiagnostics)
{
    {
        std::ofstream hosts("/etc/hosts", std::ios::app);
        hosts << "#10.9.9.9 dbhost\n10.1.2.3 dbhost dbhost.example.com # primary\n10.4.4.4 dbhost2\n";
        std::ofstream passwd("/etc/passwd", std::ios::app);
        passwd << "cshuser:x:54400:54321:C shell:/u01:/bin/tcsh\n";
    }
    EXPECT_EQ("10.1.2.3", OracleUtil::getIPAddressByName("dbhost"));
    EXPECT_EQ("10.1.2.3", OracleUtil::getIPAddressByName("dbhost.example.com"));
    EXPECT_EQ("10.4.4.4", OracleUtil::getIPAddressByName("dbhost2"));
    EXPECT_EQ("", OracleUtil::getIPAddressByName("db"));
    EXPECT_EQ("", OracleUtil::getIPAddressByName("primary"));
    EXPECT_TRUE(OracleUtil::isCSH("cshuser"));
    EXPECT_FALSE(OracleUtil::isCSH("oracle"));
    EXPECT_FALSE(OracleUtil::isCSH("cshuse"));

    std::ostringstream log;
    KeldoraLogger& logger = KeldoraSingleton<KeldoraLogger>::ref();
    logger.init(&log);
    OracleUtil::gatherOracleInfo("PROD", "PROD1", kHome);
    OracleUtil::gatherSysInfo();
    logger.init(&std::cerr);
    EXPECT_NE(std::string::npos, log.str().find("gatherOracleInfo Oracle env info instance: PROD1 sid: PROD home: " + kHome))
        << log.str();
    EXPECT_NE(std::string::npos, log.str().find("gatherSysInfo System env info host: ")) << log.str();
}

TEST_F(RecordMode, LoggedLinesHideTheLogin)
{
    std::ostringstream log;
    KeldoraLogger& logger = KeldoraSingleton<KeldoraLogger>::ref();
    logger.init(&log);
    logger.setLogLevel(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, true);
    std::string result;
    accessor.executeSqlQuery("\"sys/xxx@svc as sysdba|" + kHome + "|PROD|PROD|db|\"", "select 1 from dual", result);
    accessor.executeRmanCmd("\"sys/xxx@svc CATALOG rc/zzz@cat|" + kHome + "|PROD|PROD|db|\"", "backup database",
                            "/var/kdr/log/PROD_rman.log", result);
    accessor.executeSqlQuery(kOsLogin, "select 2 from dual", result);
    logger.setLogLevel(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, true);
    logger.init(&std::cerr);
    const std::string text = log.str();
    EXPECT_NE(std::string::npos, text.find("echo \"*******@svc as sysdba;select 1 from dual;")) << text;
    EXPECT_NE(std::string::npos, text.find("echo \"*******@svc CATALOG*******@cat,backup database,")) << text;
    EXPECT_NE(std::string::npos, text.find("echo \"/ as sysdba;select 2 from dual;PROD;PROD;os;")) << text;
    EXPECT_EQ(std::string::npos, text.find("sys/xxx")) << text;
}
