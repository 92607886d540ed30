// The database image-copy run's decisions that need no database: the catalog's staging
// copies, the standby's logs, the release rule of level 1 tags, the level 0 option, and
// the host files it writes (staging folders, RMAN log, wallet copies, configuration
// folder), with links and foreign files planted where they must not be followed or taken.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/backup/OracleDbVolumeSyncer.h"
#include "providers/oracle/rman/OracleImageCopyFiles.h"

using unix_test::TempDir;
namespace fs = std::filesystem;
namespace ic = oracle_imagecopy;

namespace {

OracleDbVolumeSyncer& syncer()
{
    static OracleDbVolumeSyncer s(nullptr, SyncerVolumeMetadataMap(), "", nullptr, nullptr, nullptr, nullptr, false,
                                  "");
    return s;
}

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string userName()
{
    struct passwd* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : "";
}

std::string contents(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(ImageCopyCatalog, StagingCopyFoundInAnyWordIgnoringCase)
{
    const struct {
        const char* mount;
        const char* metadata;
        bool found;
    } cases[] = {
        {"/srv/stage/PROD/datafile", "/srv/stage/prod/DATAFILE/data_D-PROD_1 /u02/x.dbf", true},
        {"/srv/stage/prod/datafile", "/u02/a.dbf\n\t/u02/b.dbf  /SRV/STAGE/PROD/DATAFILE/c", true},
        {"stage/prod", "/srv/stage/prod/datafile/c", true},  // a part of a word counts
        {"/srv/stage/prod/datafile", "/srv/stage/prod/datafil", false},
        {"/srv/stage/prod/datafile", "/srv/stage/prod /datafile", false},  // words are separate
        {"/srv/stage/prod/datafile", "", false},
        {"", "", true},
        {"", "/u02/a.dbf", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.found, syncer().hasImagecopyOnStaging(c.mount, c.metadata)) << c.mount << " in " << c.metadata;
}

TEST(ImageCopyStandby, MatchesWhenEveryPrimaryThreadIsReceived)
{
    using Logs = std::map<int, int>;
    const struct {
        Logs primary;
        Logs standby;
        bool matches;
    } cases[] = {
        {{}, {}, true},
        {{}, {{1, 5}}, true},
        {{{1, 10}}, {{1, 10}}, true},
        {{{1, 10}}, {{1, 11}}, true},
        {{{1, 10}}, {{1, 9}}, false},
        {{{1, 10}, {2, 7}}, {{1, 10}}, false},  // a thread the standby lacks
        {{{1, 10}, {2, 7}}, {{1, 12}, {2, 6}}, false},
        {{{1, 10}, {2, 7}}, {{1, 10}, {2, 7}, {3, 1}}, true},
        {{{1, 10}}, {{2, 10}}, false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].matches, syncer().standbyMatchesPrimary(cases[i].primary, cases[i].standby)) << "case " << i;
}

TEST(ImageCopyLevels, OwnLevelOneTagOnlyForReleases10And11_1)
{
    const struct {
        const char* version;
        bool own;
    } cases[] = {
        {"11.1.0.7.0", true},
        {"10.2.0.5.0", true},
        {"Oracle Database 11g Enterprise Edition Release 11.1.0.6.0 - 64bit Production", true},
        {"Oracle Database 10g Release 10.2.0.4.0 - Production", true},
        {"11.2.0.4.0", false},
        {"19.10.0.0.0", false},  // holds "10." but is release 19
        {"Oracle Database 19c Enterprise Edition Release 19.11.0.0.0", false},
        {"12.1.0.2", false},
        {"110.1.0", false},
        {"11.10.0", false},
        {"", false},
        {"Release", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.own, ic::levelOneNeedsOwnTag(c.version)) << c.version;

    for (const char* yes : {"true", "TRUE", "True"})
        EXPECT_TRUE(ic::forcesLevelZero(yes)) << yes;
    for (const char* no : {"", "yes", "1", "true "})
        EXPECT_FALSE(ic::forcesLevelZero(no)) << no;
}

TEST(ImageCopyFiles, StagingFoldersMustBeRealFolders)
{
    TempDir t;
    const std::string elsewhere = t.file("elsewhere");
    fs::create_directories(elsewhere);
    auto mount = [&](const std::string& name) {
        const std::string m = t.file(name);
        fs::create_directories(m);
        return m;
    };
    EXPECT_TRUE(ic::stagingFoldersSound(mount("empty")));
    const std::string full = mount("full");
    fs::create_directories(full + "/archivelog");
    fs::create_directories(full + "/datafile");
    EXPECT_TRUE(ic::stagingFoldersSound(full));

    const std::string linkedArch = mount("linkedArch");
    fs::create_directory_symlink(elsewhere, linkedArch + "/archivelog");
    const std::string fileData = mount("fileData");
    std::ofstream(fileData + "/datafile") << "x";
    const std::string linkedData = mount("linkedData");
    fs::create_directory_symlink(elsewhere, linkedData + "/datafile");
    fs::create_directory_symlink(elsewhere, t.file("linkedMount"));
    for (const std::string& bad : {linkedArch, fileData, linkedData, t.file("linkedMount"), t.file("missing"),
                                   std::string()})
        EXPECT_FALSE(ic::stagingFoldersSound(bad)) << bad;
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(ImageCopyFiles, RmanLogMadeLikeTheHelperMakesIt)
{
    TempDir t;
    const std::string log = t.file("PROD_rman.log");
    ASSERT_TRUE(ic::prepareRmanLog(log, userName()));
    EXPECT_EQ(0640, modeOf(log));
    EXPECT_EQ("", contents(log));

    std::ofstream(log, std::ios::app) << "earlier run\n";
    ::chmod(log.c_str(), 0600);
    EXPECT_TRUE(ic::prepareRmanLog(log, userName()));  // an existing log is kept as it is
    EXPECT_EQ("earlier run\n", contents(log));
    EXPECT_EQ(0600, modeOf(log));

    const std::string target = t.write("target", "keep");
    const std::string linked = t.file("linked_rman.log");
    fs::create_symlink(target, linked);
    EXPECT_FALSE(ic::prepareRmanLog(linked, userName()));
    fs::create_directories(t.file("folder_rman.log"));
    EXPECT_FALSE(ic::prepareRmanLog(t.file("folder_rman.log"), userName()));
    EXPECT_EQ("keep", contents(target));
    EXPECT_TRUE(fs::is_symlink(linked));
}

class WalletCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(wallet());
        fs::create_directories(dest());
        t_.write("wallet/cwallet.sso", "sso");
        t_.write("wallet/ewallet.p12", "p12");
        t_.write("wallet/readme.txt", "text");
        t_.write("outside.sso", "outside");
        fs::create_symlink(t_.file("outside.sso"), wallet() + "/a.sso");
        fs::create_directories(wallet() + "/sub.sso");
        t_.write("wallet/sub.sso/inner.sso", "inner");
    }
    std::string wallet() const { return t_.file("wallet"); }
    std::string dest() const { return t_.file("dest"); }
    std::vector<std::string> copied() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dest()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir t_;
    const uid_t me_ = ::getuid();
};

TEST_F(WalletCopy, FolderGivesOnlyTheOwnersRegularWalletFiles)
{
    EXPECT_EQ(2, ic::copyWallet(wallet(), dest(), me_));
    EXPECT_EQ((std::vector<std::string>{"cwallet.sso", "ewallet.p12"}), copied());
    EXPECT_EQ("sso", contents(dest() + "/cwallet.sso"));
    EXPECT_EQ(0600, modeOf(dest() + "/cwallet.sso"));
    EXPECT_EQ(0600, modeOf(dest() + "/ewallet.p12"));

    // Files of another owner are not the database's wallet.
    fs::remove_all(dest());
    fs::create_directories(dest());
    EXPECT_EQ(0, ic::copyWallet(wallet(), dest(), me_ + 1));
    EXPECT_TRUE(copied().empty());
}

TEST_F(WalletCopy, ReplacesFilesButNeverWritesThroughALink)
{
    const std::string victim = t_.write("victim", "untouched");
    fs::create_symlink(victim, dest() + "/cwallet.sso");
    t_.write("dest/ewallet.p12", "old");
    EXPECT_EQ(2, ic::copyWallet(wallet(), dest(), me_));
    EXPECT_EQ("untouched", contents(victim));
    EXPECT_FALSE(fs::is_symlink(dest() + "/cwallet.sso"));
    EXPECT_EQ("sso", contents(dest() + "/cwallet.sso"));
    EXPECT_EQ("p12", contents(dest() + "/ewallet.p12"));

    // A folder standing where a copy belongs is left alone.
    fs::remove(dest() + "/cwallet.sso");
    fs::create_directories(dest() + "/cwallet.sso");
    EXPECT_EQ(1, ic::copyWallet(wallet(), dest(), me_));
    EXPECT_TRUE(fs::is_directory(dest() + "/cwallet.sso"));
}

TEST_F(WalletCopy, ListAndDiscoveredLocationFollowTheSameRules)
{
    const struct {
        std::string wallet;
        std::vector<std::string> copied;
    } lists[] = {
        {wallet() + "/cwallet.sso," + wallet() + "/missing.p12", {"cwallet.sso"}},
        {wallet() + "/readme.txt," + wallet() + "/ewallet.p12", {"ewallet.p12"}},
        {wallet() + "/a.sso,," + wallet() + "/sub.sso", {}},
        {",", {}},
    };
    for (const auto& l : lists) {
        fs::remove_all(dest());
        fs::create_directories(dest());
        ic::copyWallet(l.wallet, dest(), me_);
        EXPECT_EQ(l.copied, copied()) << l.wallet;
    }

    fs::remove_all(dest());
    fs::create_directories(dest());
    EXPECT_EQ(2, ic::copyWalletLocation(wallet(), dest(), me_));
    EXPECT_EQ(1, ic::copyWalletLocation(wallet() + "/ewallet.p12", dest(), me_));
    EXPECT_EQ(0, ic::copyWalletLocation(wallet() + "/a.sso", dest(), me_));
    EXPECT_EQ(0, ic::copyWalletLocation("no rows selected", dest(), me_));

    // No copy goes through a destination that is a link.
    const std::string linkedDest = t_.file("linkedDest");
    fs::create_directory_symlink(t_.file("elsewhere"), linkedDest);
    fs::create_directories(t_.file("elsewhere"));
    EXPECT_EQ(0, ic::copyWallet(wallet(), linkedDest, me_));
    EXPECT_TRUE(fs::is_empty(t_.file("elsewhere")));
}

TEST(ImageCopyFiles, ConfigFolderRemadeWithoutFollowingLinks)
{
    TempDir t;
    const std::string outside = t.file("outside");
    fs::create_directories(outside);
    t.write("outside/precious", "keep");
    const std::string config = t.file("configfiles");
    fs::create_directories(config + "/old");
    t.write("configfiles/old/init.ora", "x");
    fs::create_directory_symlink(outside, config + "/link");
    std::string why;
    ASSERT_TRUE(ic::resetConfigFolder(config, why)) << why;
    EXPECT_TRUE(fs::is_empty(config));
    EXPECT_EQ(0700, modeOf(config));
    EXPECT_EQ("keep", contents(outside + "/precious"));

    // The folder itself a link: the link goes, its target stays.
    fs::remove_all(config);
    fs::create_directory_symlink(outside, config);
    ASSERT_TRUE(ic::resetConfigFolder(config, why)) << why;
    EXPECT_FALSE(fs::is_symlink(config));
    EXPECT_EQ("keep", contents(outside + "/precious"));

    EXPECT_FALSE(ic::resetConfigFolder(t.file("missing/configfiles"), why));
    EXPECT_FALSE(why.empty());
}
