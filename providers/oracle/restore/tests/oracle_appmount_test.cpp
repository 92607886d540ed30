// The application-aware mount's own pieces: option checks, request reading, the clone
// scripts' environment and command lines, their error text and logs, the clone folder
// and the ASM mount marker.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agentutils/AgentDirs.h"
#include "framework/src/NameValueCollection.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/restore/OracleCloneEnv.h"
#include "providers/oracle/restore/tests/AppMountTestSupport.h"
#include "providers/oracle/restore/OracleCloneScripts.h"
#include "providers/oracle/restore/OracleMountOptions.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/KeldoraSingleton.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("CloneScripts.CloneFolderAndMountMarker");

using appmount_test::homeOwner;
using unix_test::LogCapture;
using unix_test::TempDir;
namespace fs = std::filesystem;
using namespace appmount;

namespace {

struct Home {
    TempDir dir;
    std::string home = dir.path() + "/home";
    std::string user = homeOwner();
    Home()
    {
        fs::create_directories(home + "/network/admin");
        std::ofstream(home + "/network/admin/tnsnames.ora") << "X=\n";
        if (struct passwd* pw = ::getpwnam(user.c_str())) {
            EXPECT_EQ(0, ::chown(home.c_str(), pw->pw_uid, pw->pw_gid));
        }
    }
};

// The service's check of the Oracle OS user.
bool ownsHome(const std::string& user, const std::string& home) { return OracleUtil::ownsOracleHome(user, home); }

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string runSh(const std::string& script)
{
    std::string out;
    EXPECT_EQ(0, ShellUtil::execute(script, out, 0, false)) << script;
    return out;
}

}  // namespace

TEST(AppMountOptions, ChecksRunInOrderWithTheirCodes)
{
    Home h;
    ASSERT_FALSE(h.user.empty());
    const std::string notes = h.dir.path() + "/notes";
    fs::create_directories(notes);
    const std::string linked = h.dir.path() + "/linked";
    fs::create_directory_symlink(h.home, linked);
    const struct Case {
        const char* what;
        std::map<std::string, std::string> set;
        std::string mapped, mountType;
        int code;
    } cases[] = {
        {"all given", {}, "", "db", 0},
        {"no SID", {{"databasesid", ""}}, "", "db", 5309},
        {"SID of 30 characters", {{"databasesid", std::string(30, 'C')}}, "", "db", 0},
        {"SID of 31 characters", {{"databasesid", std::string(31, 'C')}}, "", "db", 5479},
        {"SID that is no plain name", {{"databasesid", "../CLN"}}, "", "db", 5309},
        {"SID with a leading dash", {{"databasesid", "-CLN"}}, "", "db", 5309},
        {"SID with a leading plus", {{"databasesid", "+CLN"}}, "", "db", 5309},
        {"SID with a leading digit", {{"databasesid", "1CLN"}}, "", "db", 5309},
        {"SID with an underscore", {{"databasesid", "CLN_2"}}, "", "db", 0},
        {"SID map wins", {{"databasesid", "bad/name"}}, "MAPPED", "db", 0},
        {"mapped SID with a leading dash", {}, "-x", "db", 5309},
        {"empty orahome", {{"orahome", ""}}, "", "db", 5310},
        {"missing orahome", {{"orahome", "/nonexistent/home"}}, "", "db", 5311},
        // One rule with the preflight: a trailing "/" or a link names the same home.
        {"orahome with a trailing slash", {{"orahome", h.home + "/"}}, "", "db", 0},
        {"orahome through a link", {{"orahome", linked}}, "", "db", 0},
        {"orahome with ..", {{"orahome", h.home + "/../" + fs::path(h.home).filename().string()}}, "", "db", 5311},
        {"relative orahome", {{"orahome", h.home.substr(1)}}, "", "db", 5311},
        {"TNS folder with a trailing slash", {{"tnsadmindir", h.home + "/network/admin/"}}, "", "db", 0},
        {"TNS folder with ..", {{"tnsadmindir", h.home + "/network/../network/admin"}}, "", "db", 5538},
        {"no user", {{"username", ""}}, "", "db", 5307},
        {"root", {{"username", "root"}}, "", "db", 5516},
        {"unknown user", {{"username", "nosuchuser9"}}, "", "db", 5516},
        {"no TNS folder", {{"tnsadmindir", "/nonexistent/admin"}}, "", "db", 5538},
        {"TNS folder without tnsnames.ora", {{"tnsadmindir", notes}}, "", "db", 5539},
        {"missing diag dest, db image", {{"diagnostic_dest", "/nonexistent/diag"}}, "", "DB", 5991},
        {"missing diag dest, log image", {{"diagnostic_dest", "/nonexistent/diag"}}, "", "log", 0},
        {"missing diag dest, no mount type", {{"diagnostic_dest", "/nonexistent/diag"}}, "", "", 0},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> pairs = {
            {"databasesid", "CLN"}, {"orahome", h.home}, {"username", h.user}};
        for (const auto& kv : c.set)
            pairs[kv.first] = kv.second;
        NameValueCollection own, all;
        for (const auto& kv : pairs) {
            if (kv.first == "diagnostic_dest")
                all.add(kv.first, kv.second);
            else
                own.add(kv.first, kv.second);
        }
        all.addSubCollection("PROD", own);
        MountOptions o;
        EXPECT_EQ(c.code, readMountOptions(all, "PROD", c.mapped, c.mountType, ownsHome, o)) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(c.mapped.empty() ? pairs["databasesid"] : c.mapped, o.sid) << c.what;
            EXPECT_EQ(pairs["orahome"] == linked ? linked : h.home, o.orahome) << c.what;
        }
    }
}

TEST(AppMountOptions, EntitySetWholeCollectionAndFlags)
{
    Home h;
    NameValueCollection all;
    all.add("databasesid", "CLN");
    all.add("orahome", h.home);
    all.add("username", h.user);
    all.add("notnsupdate", "TRUE");
    all.add("addlistenerentry", "yes");
    all.add("standalone", "true");
    all.add("rachostnames", "n1,n2");
    MountOptions o;
    // No sub-collection of the source SID: the whole collection serves.
    ASSERT_EQ(0, readMountOptions(all, "PROD", "", "db", ownsHome, o));
    EXPECT_EQ(h.home + "/network/admin", o.tnsadmin);
    EXPECT_TRUE(o.donotupdatetns);
    EXPECT_FALSE(o.listenerentry) << "only \"true\" counts";
    EXPECT_TRUE(o.standalonedb);
    EXPECT_EQ("n1,n2", o.rachostnames);
    EXPECT_EQ(all.getCollection(), o.provisionmap);

    // Job-wide options are not read from the entity's own set.
    NameValueCollection own;
    own.add("nooratabupdate", "true");
    own.add("useexistingorapw", "true");
    NameValueCollection top;
    top.add("databasesid", "CLN");
    top.add("orahome", h.home);
    top.add("username", h.user);
    top.addSubCollection("PROD", own);
    MountOptions p;
    ASSERT_EQ(0, readMountOptions(top, "PROD", "", "db", ownsHome, p));
    EXPECT_FALSE(p.nooratab);
    EXPECT_FALSE(p.useexistingorapw);
}

TEST(AppMountOptions, RecoveryPointsAndTheMaskedLog)
{
    LogCapture log;
    std::string rt, start;
    readRecoveryPoints("username#kdrbk|password#pa ss'$;x|recoverytime#1700000000000|"
                       "imagerecoverystart#2023-11-14 22:13:20.5.123",
                       rt, start);
    EXPECT_EQ("1700000000000", rt);
    EXPECT_EQ("2023-11-14 22:13:20.5", start);
    EXPECT_FALSE(log.has("pa ss")) << log.text();
    EXPECT_TRUE(log.has("password#*********|recoverytime#")) << log.text();
    readRecoveryPoints("recover#yes", rt, start);
    EXPECT_EQ("", rt);
    EXPECT_EQ("", start);
    readRecoveryPoints("imagerecoverystart#2023-11-14 22:13:20", rt, start);
    EXPECT_EQ("2023-11-14 22:13:20", start);
    // A blank before "#" or a "||" in the value: the option reader still finds the password.
    for (const char* options : {"password #tig3r|recoverytime#1", "password#ab||tig3r|recoverytime#1"}) {
        LogCapture masked;
        readRecoveryPoints(options, rt, start);
        EXPECT_EQ("1", rt);
        EXPECT_TRUE(masked.has("RESTOREOPTIONS")) << masked.text();
        EXPECT_FALSE(masked.has("tig3r")) << masked.text();
    }
}

TEST(AppMountRequest, FlagsPolicyOptionsConsistencyPointsAndLogin)
{
    const MountRequest r = readMountRequest(
        "<restore-init mountoptype=\"Restore\" remount=\"TRUE\" grandchild=\"false\" "
        "policyoptions=\"quorvanetype#log|oraclechildbackup#True|username#kdrbk|password#pa ss'$;x\">"
        "<hostObjectMetadata><backupHost consistencyPoint=\"2023-11-14 22:13:20\"/><other/><backupHost/>"
        "</hostObjectMetadata><backupHost consistencyPoint=\"ignored\"/></restore-init>");
    EXPECT_TRUE(r.parsed);
    EXPECT_TRUE(r.isrestore);
    EXPECT_TRUE(r.remount);
    EXPECT_FALSE(r.grandchild);
    EXPECT_EQ("log", r.mountType);
    EXPECT_TRUE(r.childBackup);
    EXPECT_EQ((std::vector<std::string>{"2023-11-14 22:13:20", ""}), r.consistencyPoints);
    LogCapture log;
    std::string u, p;
    policyCredentials(r, u, p);
    EXPECT_EQ("kdrbk", u);
    EXPECT_EQ("pa ss'$;x", p);
    EXPECT_FALSE(log.has("pa ss")) << log.text();
    // The reader trims the key and reads "||" as a "|" of the value: the log hides all of
    // what it reads as the password.
    const struct {
        const char* options;
        const char* password;
    } logins[] = {
        {"username#kdrbk|password #tig3r", "tig3r"},
        {"username#kdrbk|\tpassword\t#tig3r|quorvanetype#db", "tig3r"},
        {"password#ab||tig3r|username#kdrbk", "ab|tig3r"},
    };
    for (const auto& c : logins) {
        const MountRequest req = readMountRequest(std::string("<restore-init policyoptions=\"") + c.options + "\"/>");
        LogCapture masked;
        std::string mu, mp;
        policyCredentials(req, mu, mp);
        EXPECT_EQ("kdrbk", mu) << c.options;
        EXPECT_EQ(c.password, mp) << c.options;
        EXPECT_TRUE(masked.has("policyoptions=")) << masked.text();
        EXPECT_FALSE(masked.has("tig3r")) << masked.text();
    }

    for (const char* xml : {"", "<restore-prepare mountoptype=\"restore\"/>", "not xml"}) {
        const MountRequest none = readMountRequest(xml);
        EXPECT_FALSE(none.parsed || none.isrestore || none.childBackup) << xml;
        EXPECT_EQ("", none.mountType) << xml;
        std::string nu, np;
        policyCredentials(none, nu, np);
        EXPECT_EQ("", nu + np);
    }
}

TEST(AppMountRequest, MountPointCuts)
{
    const struct {
        const char* in;
        const char* whole;
        const char* empty;
    } cases[] = {
        {"/kdr/mnt/Staging_1_2", "/kdr/mnt/Staging_1", "/kdr/mnt/Staging_1"},
        {"/kdr/mnt/plain", "/kdr/mnt/plain", "/kdr/mnt/plain"},
        {"_only", "_only", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.whole, cutAtLastUnderscore(c.in, true)) << c.in;
        EXPECT_EQ(c.empty, cutAtLastUnderscore(c.in, false)) << c.in;
    }
}

TEST(CloneEnv, EntriesInTheirOrderInBothForms)
{
    CloneEnvInputs in;
    in.provisionmap = {{"Zeta", "z"},          {"alpha", "a b"},     {"diagnostic_dest", "/u01/diag//"},
                       {"password", "secret1"}, {"PASSWORD", "x"},    {"empty", ""},
                       {"LD_PRELOAD", "/x.so"}, {"HOME", "/tmp"},     {"bad-name", "v"},
                       {"sys_pwd", "pw1"},      {"wallet_Secret", "s"}};
    in.isrestore = false;
    in.remount = true;
    in.datamvMode = "OUTOFBAND";
    in.psid = "OLD";
    in.hostIp = "10.0.0.5";
    in.imageBeginTime = "2023-11-14 22:13:20";
    in.imageOffset = 2;
    in.ou = "kdrbk";
    in.op = "pa ss'$;x";
    in.ischild = true;
    in.opname = "mount";
    in.dbTimeZone = "+05:30";
    const CloneEnv sh = buildCloneEnv(in);
    const std::string shared = "Zeta=z;export Zeta;alpha='a b';export alpha;diagnostic_dest=/u01/diag/;export "
                               "diagnostic_dest;isrestore=false;export isrestore;isgrandchild=false;export "
                               "isgrandchild;isremount=true;export isremount;dmv_mode=OUTOFBAND;export dmv_mode;"
                               "prevsid=OLD;export prevsid;hostip=10.0.0.5;export hostip;";
    EXPECT_EQ(shared, sh.exportCmd);
    EXPECT_EQ(shared +
                  "dbImageBeginTime=\"2023-11-14 22:13:20\";export dbImageBeginTime;imageLogOffset=2;export "
                  "imageLogOffset;ouser=kdrbk;export ouser;ischild=true;export ischild;opname=mount;export opname;"
                  "DB_TZ=+05:30;export DB_TZ;useexistingorapw=false;export useexistingorapw;",
              sh.cmd);
    EXPECT_EQ((std::map<std::string, std::string>{{"opass", "pa ss'$;x"}, {"sys_pwd", "pw1"}, {"wallet_Secret", "s"}}),
              sh.secrets);

    in.csh = true;
    const CloneEnv csh = buildCloneEnv(in);
    EXPECT_EQ(0u, csh.cmd.find("setenv Zeta z;setenv alpha 'a b';setenv diagnostic_dest /u01/diag/;")) << csh.cmd;
    EXPECT_NE(std::string::npos, csh.cmd.find("setenv dbImageBeginTime \"2023-11-14 22:13:20\";setenv imageLogOffset 2;"));
    EXPECT_EQ(shared, csh.exportCmd) << "root runs the TNS step: always the Bourne form";

    // Without a login, a time or a zone those entries stay out.
    CloneEnvInputs bare;
    bare.ou = "kdrbk";
    const CloneEnv b = buildCloneEnv(bare);
    EXPECT_EQ("isrestore=false;export isrestore;isgrandchild=false;export isgrandchild;isremount=false;export "
              "isremount;ischild=false;export ischild;useexistingorapw=false;export useexistingorapw;",
              b.cmd);
    EXPECT_TRUE(b.secrets.empty());
}

TEST(CloneEnv, ValuesReachTheShellUnchanged)
{
    const std::vector<std::string> values = {"a b", "it's", "$(touch /tmp/x)", "`id`", "a;b|c&d", "\"q\"",
                                             "back\\slash", "*", "line\nbreak", "~user", ""};
    std::string text, expect;
    for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_TRUE(appendEntry(text, "v" + std::to_string(i), values[i], false));
        expect += "[" + values[i] + "]";
    }
    std::string script = text + "printf '[%s]'";
    for (size_t i = 0; i < values.size(); ++i)
        script += " \"$v" + std::to_string(i) + "\"";
    EXPECT_EQ(expect, runSh(script));
    // A pass-through value with a dollar sign and quotes inside the double-quoted time.
    CloneEnvInputs in;
    in.imageBeginTime = "2023 \"$HOME\"";
    const CloneEnv env = buildCloneEnv(in);
    EXPECT_EQ("[2023 \"$HOME\"]", runSh(env.cmd + "printf '[%s]' \"$dbImageBeginTime\""));

    std::string none;
    EXPECT_FALSE(appendEntry(none, "1x", "v", false));
    EXPECT_FALSE(appendEntry(none, "a b", "v", false));
    EXPECT_FALSE(appendEntry(none, "x", "two\nlines", true));
    EXPECT_EQ("", none);
}

// A C shell reads "!" as history even inside single quotes: a value could fail the run
// ("Event not found") or, with "!#", paste an earlier word of the same line back in.
TEST(CloneEnv, ValuesReachTheCShellUnchanged)
{
    if (::access("/bin/csh", X_OK) != 0)
        GTEST_SKIP() << "no /bin/csh on this host";
    TempDir dir;
    const std::string planted = dir.file("planted");
    const std::vector<std::string> values = {"a!b",  "!!",   "x!/etc", "a\\!b", "it's!",
                                             "$HOME", "`id`", "~user",  "*",     "a b"};
    std::string text, reads, expect;
    for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_TRUE(appendEntry(text, "v" + std::to_string(i), values[i], true));
        reads += "printenv v" + std::to_string(i) + ";";
        expect += (i ? "\n" : "") + values[i];
    }
    auto runCsh = [](const std::string& script) {
        std::string out;
        EXPECT_EQ(0, ShellUtil::execute("/bin/csh -f -c " + ShellUtil::quote(script) + " 2>&1", out, 0, false))
            << script << "\n" << out;
        return out;
    };
    EXPECT_EQ(expect, runCsh(text + reads));
    // Word 2 of the line is the first value, quotes and all: pasted into the second, it
    // would close the quote and run what the first one holds.
    std::string pair;
    appendEntry(pair, "A", "; touch " + planted + " ;", true);
    appendEntry(pair, "B", "!#:2", true);
    EXPECT_EQ("; touch " + planted + " ;\n!#:2", runCsh(pair + "printenv A;printenv B;"));
    // The time keeps its own quoting; the op name is a request value too.
    CloneEnvInputs in;
    in.csh = true;
    in.imageBeginTime = "2023-11-14 22:13:20!#:1";
    in.opname = "op!x";
    EXPECT_EQ("2023-11-14 22:13:20!#:1\nop!x",
              runCsh(buildCloneEnv(in).cmd + "printenv dbImageBeginTime;printenv opname;"));
    EXPECT_FALSE(fs::exists(planted)) << "a value ran a command";
}

TEST(CloneEnv, AsmNasAndTnsEntries)
{
    CloneEnv env;
    appendAsmEntries(env, "/u01/app/grid_base", "", "");
    EXPECT_EQ("ASM_BASE=/u01/app/grid_base;export ASM_BASE;useasm=true;export useasm;", env.cmd);
    // The grid user reaches the clone whole, a name longer than ps's column too; a hostile
    // one stays one word.
    for (const std::string user : {"gridinfrastructure", "gridinfrastructure_owner_01", "g r'$(id)\"`x`"}) {
        CloneEnv grid;
        appendAsmEntries(grid, "", "/u01/app/19.0.0/grid", user);
        EXPECT_EQ("[" + user + "][/u01/app/19.0.0/grid][true]",
                  runSh(grid.cmd + "printf '[%s][%s][%s]' \"$GRIDUSER\" \"$ASM_HOME\" \"$useasm\"")) << user;
    }
    CloneEnv nas;
    nas.csh = true;
    appendNasEntries(nas, "oracle", "n1,n2", "");
    EXPECT_EQ("setenv osuser oracle;setenv nasracnodelist n1,n2;setenv rachostnames ;", nas.cmd);
    CloneEnv tns;
    TnsFlags f;
    f.israc = true;
    f.standalone = "TRUE";
    f.nooratabupdate = true;
    appendTnsEntries(tns, f);
    EXPECT_EQ("israc=true;export israc;standalone=TRUE;export standalone;nooratabupdate=true;export nooratabupdate;",
              tns.exportCmd);
}

TEST(CloneEnv, RecoveryTimestampsAndDataMovement)
{
    const struct {
        const char *millis, *stz, *dbtz;
        bool dst;
        const char* out;
    } cases[] = {
        {"1700000000000", "GMT+0530", "", false, "20231115034320"},
        {"1700000000000", "GMT-0800", "", false, "20231114141320"},
        {"1700000000000", "GMT+0530", "", true, "20231115044320"},
        {"1700000000000", "GMT+0530", "+05:30", false, "20231114221320"},
        {"0", "GMT", "UTC", false, "19700101000000"},
        {"", "GMT", "", false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.out, recoveryTimestamp(c.millis, c.stz, c.dbtz, c.dst)) << c.millis << " " << c.stz;
    EXPECT_EQ("OUTOFBAND", dataMovementText("db", 1));
    EXPECT_EQ("INBAND", dataMovementText("", 2));
    EXPECT_EQ("INBAND", dataMovementText("db", 0));
    EXPECT_EQ("", dataMovementText("LOG", 1));
}

TEST(CloneEnv, ReadonlyCatalogsAreCopiedUnderTheirShortNames)
{
    TempDir src, dest;
    src.write("ORCL_datafiles_readonly_catalog.conf_L", "new");
    src.write("other.conf_L", "x");
    fs::create_directories(src.file("DIR_datafiles_readonly_catalog.conf_L"));
    dest.write("ORCL_datafiles_readonly_catalog.conf", "old");
    LogCapture log;
    copyReadonlyCatalogs(src.path(), dest.path(), "copy from %s to %s\n");
    EXPECT_EQ("new", slurp(dest.file("ORCL_datafiles_readonly_catalog.conf")));
    EXPECT_FALSE(fs::exists(dest.file("DIR_datafiles_readonly_catalog.conf")));
    EXPECT_FALSE(fs::exists(dest.file("other.conf")));
    EXPECT_TRUE(log.has("copy from " + src.file("ORCL_datafiles_readonly_catalog.conf_L") + " to " +
                        dest.file("ORCL_datafiles_readonly_catalog.conf")));
    // A destination that cannot be opened is a warning, not the end of the mount.
    copyReadonlyCatalogs(src.path(), dest.path() + "/missing", "copy from %s to %s\n");
    EXPECT_TRUE(log.has("error while copying readonly datafile catalog"));
}

TEST(CloneScripts, PathsArgumentsAndCommandLines)
{
    EXPECT_EQ("/kdr/kdr_scripts/asmclone/OracleAppMount_tstamp.sh", cloneScriptPath(true, true));
    EXPECT_EQ("/kdr/kdr_scripts/oracleclone/OracleAppMount.sh", cloneScriptPath(false, false));
    const struct {
        CloneArgs a;
        const char* out;
    } cases[] = {
        {{"CLN", "/u01/home", "/kdr/mnt/Staging_1", false, "/arch", "ts", false, "n1"},
         " 'CLN' '/u01/home' '/kdr/mnt/Staging_1'"},
        {{"CLN", "/u01/home", "", false, "", "", false, ""}, " 'CLN' '/u01/home'"},
        {{"CLN", "/h", "/db", true, "/arch", "20231115034320", false, ""}, " 'CLN' '/h' '/db' '/arch' '20231115034320'"},
        {{"CLN", "/h", "/db", true, "", "", false, ""}, " 'CLN' '/h' '/db' '' ''"},
        {{"CLN", "/h", "DATA", false, "", "", true, "10.0.0.5"}, " 'CLN' '/h' 'DATA' '10.0.0.5'"},
        {{"CLN", "/h", "DATA", false, "", "", true, ""}, " 'CLN' '/h' 'DATA'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.out, cloneArguments(c.a));
    // A C-shell owner runs the arguments too: a mount point or home with "!" stays one word.
    if (::access("/bin/csh", X_OK) == 0) {
        CloneArgs a{"CLN", "/u01/o!h", "/kdr/mnt/db!#:1", true, "/kdr/mnt/a!!", "20231115034320", false, ""};
        a.csh = true;
        std::string out;
        EXPECT_EQ(0, ShellUtil::execute("/bin/csh -f -c " + ShellUtil::quote("printf '[%s]' " + cloneArguments(a)) +
                                            " 2>&1",
                                        out, 0, false))
            << out;
        EXPECT_EQ("[CLN][/u01/o!h][/kdr/mnt/db!#:1][/kdr/mnt/a!!][20231115034320]", out);
    }

    const std::vector<std::string> job = {"/kdr/mnt/Staging_1", "/kdr/mnt/Staging_10", "/kdr/mnt/Staging_1_2",
                                          "/kdr/mnt/Staging_1_3", "/kdr/mnt/Other_1_4"};
    EXPECT_EQ((std::vector<std::string>{"/kdr/mnt/Staging_1", "/kdr/mnt/Staging_1_2", "/kdr/mnt/Staging_1_3"}),
              archiveOwnershipPaths("/kdr/mnt/Staging_1", job));
    // A stem that is no mount of its own is not handed over.
    EXPECT_EQ((std::vector<std::string>{"/kdr/mnt/Log_7_1", "/kdr/mnt/Log_7_2"}),
              archiveOwnershipPaths("/kdr/mnt/Log_7", {"/kdr/mnt/Log_7_1", "/kdr/mnt/Log_7_x", "/kdr/mnt/Log_70_1",
                                                       "/kdr/mnt/Log_7_", "/kdr/mnt/Log_7_2", "/kdr/mnt/Log_7_1"}));
    EXPECT_TRUE(archiveOwnershipPaths("", {"/kdr/mnt/Log_7_1"}).empty());
    EXPECT_EQ("/kdr/kdr_scripts/oracleclone/chownerperm.sh 'oracle' '/a b' '/a b_1'",
              chownerpermCommand("oracle", {"/a b", "/a b_1"}));
    EXPECT_EQ("X=1;export X;/kdr/kdr_scripts/oracleclone/updateTNSNames.sh 'CLN' '/h' '10.0.0.5'",
              tnsCommand("X=1;export X;", "CLN", "/h", "10.0.0.5"));
    EXPECT_EQ("/kdr/kdr_scripts/oracleclone/updateTNSNames.sh 'CLN' '/h'", tnsCommand("", "CLN", "/h", ""));
}

TEST(CloneScripts, ErrorTextIsReadWholeOnceMaskedAndNeverThroughALink)
{
    TempDir d;
    LogCapture log;
    d.write("CLN_errMsg", "boom\nline2 pa ss'$;x\n");
    EXPECT_EQ("boom\nline2 *********\n", getErrorMsg(d.path(), "CLN", "pa ss'$;x"));
    EXPECT_FALSE(fs::exists(d.file("CLN_errMsg")));
    EXPECT_EQ("", getErrorMsg(d.path(), "CLN", ""));
    d.write("E_errMsg", "");
    EXPECT_EQ("", getErrorMsg(d.path(), "E", ""));
    EXPECT_FALSE(fs::exists(d.file("E_errMsg")));
    const std::string target = d.write("private", "root only\n");
    fs::create_symlink(target, d.file("L_errMsg"));
    EXPECT_EQ("", getErrorMsg(d.path(), "L", ""));
    EXPECT_FALSE(fs::is_symlink(d.file("L_errMsg")));
    EXPECT_EQ("root only\n", slurp(target));
    d.write("_errMsg", "no sid");
    EXPECT_EQ("", getErrorMsg(d.path(), "", ""));
    EXPECT_TRUE(fs::exists(d.file("_errMsg")));
}

TEST(CloneScripts, LogsAreDumpedInOrderMasked)
{
    TempDir d;
    d.write("openDBlog_CLN.txt", "opened\nwith pa ss'$;x\n");
    fs::create_symlink(d.write("elsewhere", "hidden\n"), d.file("nid_CLN.log"));
    LogCapture log;
    dumpAppAwareMountMsg(d.path(), "CLN", "pa ss'$;x");
    const std::string t = log.text();
    const size_t rec = t.find("log not found " + d.file("dbrecover_CLN.txt"));
    const size_t open = t.find("print log " + d.file("openDBlog_CLN.txt"));
    const size_t nid = t.find("log not found " + d.file("nid_CLN.log"));
    EXPECT_TRUE(rec < open && open < nid && nid != std::string::npos) << t;
    EXPECT_TRUE(log.has("with *********")) << t;
    EXPECT_FALSE(log.has("pa ss") || log.has("hidden")) << t;
}

TEST(CloneScripts, CloneFolderAndMountMarker)
{
    TempDir root;
    AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
    const std::string saved = dirs.installDir();
    dirs.setInstallDir(root.path());
    fs::create_directories(root.file("touch"));
    EXPECT_TRUE(writeAsmMountMarker("CLN", "DATA_1"));
    EXPECT_EQ("DATA_1", slurp(root.file("touch/CLN.asmappmount")));
    EXPECT_TRUE(writeAsmMountMarker("CLN", "FRA"));
    EXPECT_EQ("FRA", slurp(root.file("touch/CLN.asmappmount")));
    fs::create_symlink(root.write("victim", "keep"), root.file("touch/LNK.asmappmount"));
    EXPECT_FALSE(writeAsmMountMarker("LNK", "DATA"));
    EXPECT_EQ("keep", slurp(root.file("victim")));
    dirs.setInstallDir(saved);

    const std::string folder = root.file("oracleclone");
    fs::create_directories(folder);
    EXPECT_EQ(-1, prepareCloneFolder(folder, "nosuchuser9"));
    EXPECT_EQ(-1, prepareCloneFolder(root.file("none"), homeOwner()));
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing the group needs root";
    struct passwd* pw = ::getpwnam(homeOwner().c_str());
    ASSERT_NE(nullptr, pw);
    ASSERT_EQ(0, prepareCloneFolder(folder, pw->pw_name));
    struct stat st;
    ASSERT_EQ(0, ::stat(folder.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(pw->pw_gid, st.st_gid);
    EXPECT_EQ(01775u, st.st_mode & 07777);
}

TEST(CloneScripts, RootRunGetsSecretsOnlyInItsEnvironment)
{
    TempDir d;
    LogCapture log(KELDORA_DEBUG);
    const std::string out = d.file("out");
    EXPECT_EQ(0, runAsRoot("printf '%s' \"$opass\" > " + ShellUtil::quote(out), {{"opass", "pa ss'$;x"}}));
    EXPECT_EQ("pa ss'$;x", slurp(out));
    EXPECT_EQ(-1, runAsRoot("exit 1", {}));
    EXPECT_FALSE(log.has("pa ss")) << log.text();
}
