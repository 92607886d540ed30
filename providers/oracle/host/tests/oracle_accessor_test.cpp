// The helper-script runner's login split and records, and its file chores under a
// private folder (planted links included).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/host/ASMInstance.h"
#include "providers/oracle/host/OracleMgrAccessor.h"

using unix_test::TempDir;
namespace fs = std::filesystem;

TEST(OracleMgrAccessorLogin, SplitsFromTheRight)
{
    const struct {
        const char* record;
        const char *login, *home, *db, *inst, *auth, *listener;
    } cases[] = {
        {"\"sys/xxx@svc as sysdba|/u01/h|PROD|PROD1|db|\"", "\"sys/xxx@svc as sysdba", "/u01/h\"", "PROD", "PROD1",
         "db", ""},
        {"\"/ as sysdba|/u01/h|PROD|PROD|os|LSNR\"", "\"/ as sysdba", "/u01/h\"", "PROD", "PROD", "os", "LSNR"},
        {"\"a|b/xxx@s|/h|D|I|db|\"", "\"a|b/xxx@s", "/h\"", "D", "I", "db", ""},
        {"\"/ as sysdba||D|I|os|\"", "\"/ as sysdba", "\"", "D", "I", "os", ""},
    };
    for (const auto& c : cases) {
        std::string login, db, inst, auth, listener, home;
        OracleMgrAccessor::getDBNameAndLogin(c.record, login, db, inst, auth, listener, home);
        EXPECT_EQ(c.login, login) << c.record;
        EXPECT_EQ(c.home, home) << c.record;
        EXPECT_EQ(c.db, db) << c.record;
        EXPECT_EQ(c.inst, inst) << c.record;
        EXPECT_EQ(c.auth, auth) << c.record;
        EXPECT_EQ(c.listener, listener) << c.record;
    }
}

TEST(OracleMgrAccessorRecord, SqlAndRmanRecords)
{
    const struct {
        bool rman;
        const char* login;
        const char* what;
        const char* record;  // "" when nothing may run
    } cases[] = {
        {false, "\"/ as sysdba|/u01/h|PROD|PROD|os|\"", "select 1 from dual",
         "\"/ as sysdba;select 1 from dual;PROD;PROD;os;'';/u01/h\""},
        {false, "\"sys/xxx@svc as sysdba|/u01/h|PROD|PROD1|db|LSNR\"", "@/kdr/kdr_scripts/a.sql 1",
         "\"sys/xxx@svc as sysdba;@/kdr/kdr_scripts/a.sql 1;PROD;PROD1;db;LSNR;/u01/h\""},
        {false, "\"/ as sysdba||PROD|PROD|os|\"", "q", "\"/ as sysdba;q;PROD;PROD;os;'';''\""},
        {false, "\"a|b/xxx@s|/h|D|I|db|\"", "q", "\"a|b/xxx@s;q;D;I;db;'';/h\""},
        {false, "\"/ as sysdba|/h|D|I|os|\"", "a;b", "\"/ as sysdba;a;b;D;I;os;'';/h\""},
        {true, "\"sys/xxx@t NOCATALOG|/h|D|I|db|\"", "backup database", "\"sys/xxx@t NOCATALOG,backup database,/var/kdr/log/D_rman.log,D,I,db,'',/h\""},
        // Nothing runs for these.
        {false, "\"|/h|D|I|os|\"", "q", ""},
        {false, "\"/ as sysdba|/h||I|os|\"", "q", ""},
        {false, "\"u;x/xxx@s|/h|D|I|db|\"", "q", ""},
        {true, "\"u,x/xxx@s|/h|D|I|db|\"", "q", ""},
        {false, "\"/ as sysdba|/h|../x|I|os|\"", "q", ""},
        {false, "\"/ as sysdba|/h|D|I;id|os|\"", "q", ""},
        {false, "\"/ as sysdba|/h|D|I|other|\"", "q", ""},
        {false, "\"/ as sysdba|/h;x|D|I|os|\"", "q", ""},
        {false, "\"/ as sysdba|/h|D|I|os|\"", "a\nb", ""},
    };
    for (const auto& c : cases) {
        const std::string got = c.rman ? OracleMgrAccessor::buildRmanRecord(c.login, c.what, "/var/kdr/log/D_rman.log")
                                       : OracleMgrAccessor::buildSqlRecord(c.login, c.what);
        EXPECT_EQ(c.record, got) << c.login << " / " << c.what;
    }
    EXPECT_EQ("", OracleMgrAccessor::buildRmanRecord("\"/ |/h|D|I|os|\"", "x", "/var/kdr/log/a,b"));
    EXPECT_EQ("host 'date >> /var/kdr/log/x.log'", OracleMgrAccessor::getRmanLogTimestamp("/var/kdr/log/x.log"));
}

TEST(OracleMgrAccessorRunner, EmptyLoginRunsNothingAndKeepsResult)
{
    OracleMgrAccessor accessor;
    std::string result = "kept";
    EXPECT_EQ(-1, accessor.executeSqlQuery("\"|/h|D|I|os|\"", "select 1 from dual", result));
    EXPECT_EQ(-1, accessor.executeSqlScript("\"/ as sysdba|/h||I|os|\"", "a.sql", result));
    EXPECT_EQ(-1, accessor.executeRmanCmd("\"|/h|D|I|os|\"", "x", "/var/kdr/log/l", result));
    EXPECT_EQ("kept", result);
}

TEST(OracleMgrAccessorIncarnation, WriteReadAndRefusals)
{
    TempDir staging;
    OracleMgrAccessor accessor;
    EXPECT_EQ(staging.path() + "/kdr/touch/PROD/incar.current", accessor.getIncarnationFileName(staging.path(), "PROD"));
    EXPECT_EQ("/kdr/touch/PROD/incar.current", accessor.getIncarnationFileName("PROD"));
    EXPECT_EQ(-1, accessor.getIncarnation(staging.path(), "PROD"));
    ASSERT_EQ(0, accessor.writeIncarnation(staging.path(), "PROD", 3));
    EXPECT_EQ("3\n", TempDir::read(accessor.getIncarnationFileName(staging.path(), "PROD")));
    EXPECT_EQ(3, accessor.getIncarnation(staging.path(), "PROD"));
    struct stat st;
    ASSERT_EQ(0, ::stat((staging.path() + "/kdr/touch/PROD").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    ASSERT_EQ(0, accessor.writeIncarnation(staging.path(), "PROD", -1));
    EXPECT_EQ("18446744073709551615\n", TempDir::read(accessor.getIncarnationFileName(staging.path(), "PROD")));

    EXPECT_EQ(-1, accessor.writeIncarnation(staging.path(), "../x", 1));
    EXPECT_FALSE(fs::exists(staging.path() + "/kdr/x"));
    EXPECT_EQ(-1, accessor.writeIncarnation("relative", "PROD", 1));

    // A link planted in place of the file or of the folder is not written through.
    const std::string victim = staging.write("victim", "keep");
    fs::remove(accessor.getIncarnationFileName(staging.path(), "PROD"));
    fs::create_symlink(victim, accessor.getIncarnationFileName(staging.path(), "PROD"));
    EXPECT_EQ(-1, accessor.writeIncarnation(staging.path(), "PROD", 7));
    EXPECT_EQ(-1, accessor.getIncarnation(staging.path(), "PROD"));
    fs::create_directories(staging.path() + "/elsewhere");
    fs::create_symlink(staging.path() + "/elsewhere", staging.path() + "/kdr/touch/LNK");
    EXPECT_EQ(-1, accessor.writeIncarnation(staging.path(), "LNK", 7));
    EXPECT_FALSE(fs::exists(staging.path() + "/elsewhere/incar.current"));
    EXPECT_EQ("keep", TempDir::read(victim));
    // So is one in the middle of the path: nothing is made or changed where it leads.
    {
        TempDir other, target;
        ::chmod(target.path().c_str(), 0700);
        fs::create_symlink(target.path(), other.path() + "/kdr");
        EXPECT_EQ(-1, accessor.writeIncarnation(other.path(), "PROD", 7));
        fs::create_directories(other.path() + "/k2/kdr");
        fs::create_symlink(target.path(), other.path() + "/k2/kdr/touch");
        EXPECT_EQ(-1, accessor.writeIncarnation(other.path() + "/k2", "PROD", 7));
        EXPECT_TRUE(fs::is_empty(target.path()));
        ASSERT_EQ(0, ::stat(target.path().c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 07777);
    }

    staging.write("kdr/touch/EMPTY/incar.current", "");
    fs::create_directories(staging.path() + "/kdr/touch/EMPTY");
    staging.write("kdr/touch/EMPTY/incar.current", "  \n");
    EXPECT_EQ(-1, accessor.getIncarnation(staging.path(), "EMPTY"));
    staging.write("kdr/touch/EMPTY/incar.current", "x1\n");
    EXPECT_EQ(0, accessor.getIncarnation(staging.path(), "EMPTY"));
}

TEST(OracleMgrAccessorCleanup, RemovesContentButDotNamesAndFollowsNoLink)
{
    TempDir dir, outside;
    OracleMgrAccessor accessor;
    const std::string kept = outside.write("kept", "x");
    fs::create_directories(dir.path() + "/work/sub/deeper");
    dir.write("work/a", "1");
    dir.write("work/sub/deeper/b", "2");
    dir.write("work/.hidden", "3");
    fs::create_symlink(outside.path(), dir.path() + "/work/link");
    std::string result;
    EXPECT_EQ(0, accessor.cleanupDir(dir.path() + "/work", result));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path() + "/work"))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{".hidden"}, left);
    EXPECT_TRUE(fs::exists(kept));

    fs::create_symlink(dir.path() + "/work", dir.path() + "/alias");
    for (const std::string& bad : {std::string(), std::string("/"), std::string("relative"), dir.path() + "/work/",
                                   dir.path() + "/./work", dir.path() + "/alias", dir.path() + "/missing"})
        EXPECT_EQ(-1, accessor.cleanupDir(bad, result)) << bad;
    EXPECT_TRUE(fs::exists(dir.path() + "/work/.hidden"));
}

namespace {

void age(const std::string& path, time_t secondsAgo)
{
    const time_t t = ::time(nullptr) - secondsAgo;
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

}  // namespace

TEST(OracleMgrAccessorAgedFiles, WholeDaysOlderThanTheAge)
{
    TempDir dir, outside;
    OracleMgrAccessor accessor;
    fs::create_directories(dir.path() + "/sub");
    const std::string fresh = dir.write("fresh", "");
    const std::string hours = dir.write("hours", "");
    const std::string dayAndHalf = dir.write("sub/old", "");
    const std::string week = dir.write("week", "");
    const std::string target = outside.write("target", "");
    age(hours, 20 * 3600);
    age(dayAndHalf, 36 * 3600);
    age(week, 8 * 86400);
    age(target, 30 * 86400);
    fs::create_symlink(target, dir.path() + "/link");
    age(dir.path() + "/link", 30 * 86400);

    EXPECT_EQ(0, accessor.deleteAgedFiles(dir.path(), 1));
    EXPECT_TRUE(fs::exists(dayAndHalf));
    EXPECT_FALSE(fs::exists(week));
    EXPECT_EQ(0, accessor.deleteAgedFiles(dir.path(), 0));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(hours));
    EXPECT_FALSE(fs::exists(dayAndHalf));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(dir.path() + "/link"));
    EXPECT_EQ(-1, accessor.deleteAgedFiles(dir.path() + "/missing", 0));
}

TEST(OracleMgrAccessorCopy, NewerFilesKeepModesAndTimes)
{
    TempDir from, to, outside;
    OracleMgrAccessor accessor;
    const std::string stamp = from.write("stamp", "");
    age(stamp, 3600);
    const std::string old = from.write("old.log", "old");
    age(old, 7200);
    fs::create_directories(from.path() + "/trace");
    const std::string a = from.write("a.log", "alpha");
    const std::string b = from.write("trace/b.trc", "beta");
    ASSERT_EQ(0, ::chmod(b.c_str(), 0640));
    age(b, 60);
    fs::create_symlink(outside.write("secret", "s"), from.path() + "/planted");
    // A link waiting at the destination is replaced, not written through.
    const std::string victim = outside.write("victim", "keep");
    fs::create_symlink(victim, to.path() + "/a.log");

    std::string cpFiles = "earlier";
    EXPECT_EQ(0, accessor.findAndCopyFiles(from.path(), to.path(), stamp, cpFiles));
    EXPECT_EQ(3u, std::count(cpFiles.begin(), cpFiles.end(), ',') + 1u) << cpFiles;
    EXPECT_EQ(0u, cpFiles.find("earlier,"));
    EXPECT_NE(std::string::npos, cpFiles.find(a));
    EXPECT_NE(std::string::npos, cpFiles.find(b));
    EXPECT_EQ(std::string::npos, cpFiles.find("old.log"));
    EXPECT_EQ(std::string::npos, cpFiles.find("planted"));
    EXPECT_EQ("alpha", TempDir::read(to.file("a.log")));
    EXPECT_FALSE(fs::is_symlink(to.file("a.log")));
    EXPECT_EQ("keep", TempDir::read(victim));
    EXPECT_EQ("beta", TempDir::read(to.file("b.trc")));
    struct stat src, dst;
    ASSERT_EQ(0, ::stat(b.c_str(), &src));
    ASSERT_EQ(0, ::stat(to.file("b.trc").c_str(), &dst));
    EXPECT_EQ(0640u, dst.st_mode & 07777);
    EXPECT_EQ(src.st_mtim.tv_sec, dst.st_mtim.tv_sec);
    EXPECT_FALSE(fs::exists(to.file("planted")));

    std::string none;
    EXPECT_EQ(-1, accessor.findAndCopyFiles(from.path(), to.path(), from.file("no-stamp"), none));
    EXPECT_EQ(-1, accessor.findAndCopyFiles(from.path(), to.path() + "/missing", stamp, none));
}

TEST(OracleMgrAccessorCopy, AsmDestinationListsAndClears)
{
    TempDir from;
    OracleMgrAccessor accessor;
    const std::string stamp = from.write("stamp", "");
    age(stamp, 3600);
    const std::string a = from.write("a.log", "alpha");
    std::string cpFiles = "earlier";
    // No ASM instance runs here: the copies fail, and so does the whole, so the database
    // job backs those logs up itself.
    EXPECT_EQ(-1, accessor.findAndCopyFiles(from.path(), "+DATA/logs", stamp, cpFiles));
    EXPECT_EQ(a, cpFiles);

    // The copies go to the process-wide ASM manager, the one the daemon installs.
    struct Recording : ASMInstance {
        std::vector<std::string> copies;
        Recording() { ASMInstance::setInstance(this); }
        ~Recording() override { ASMInstance::setInstance(nullptr); }
        int copyASMLogFiles(const std::string& file, const std::string& dest) override
        {
            copies.push_back(file + " " + dest);
            return 0;
        }
    } asmi;
    EXPECT_EQ(0, accessor.findAndCopyFiles(from.path(), "+DATA/logs", stamp, cpFiles));
    EXPECT_EQ(std::vector<std::string>{a + " +DATA/logs"}, asmi.copies);
}
