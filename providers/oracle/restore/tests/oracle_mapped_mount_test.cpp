// What an Oracle image's mapped-volume mount prepares for the application mount: the
// per-database folders and the configuration-file copies in them.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "agentutils/CurrentJobName.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/restore/OracleMappedMount.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/host/OracleTouchFiles.h"
#include "providers/oracle/rman/RmanBackupOptions.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

namespace fs = std::filesystem;

class MountedImage : public OracleRestoreService {
public:
    using OracleRestoreService::OracleRestoreService;
    using OracleRestoreService::configFiles_;
    using OracleRestoreService::restoredMountpointmaps_;
    using OracleRestoreService::restoredMountpoints_;
};

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class MappedMountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = dirs().installDir();
        dirs().setInstallDir(root_.path());
        addFile("init.ora", "db_name=PROD\n");
        addFile("PROD__rman.conf", "user=kdrbk\n");
        addFile("ORADATA", "skipped");
    }
    void TearDown() override
    {
        for (auto& f : image_.configFiles_)
            ::fclose(f.second);
        dirs().setInstallDir(saved_);
    }
    static AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }
    void addFile(const std::string& name, const std::string& text)
    {
        image_.configFiles_[name] = ::fopen(source_.write(name, text).c_str(), "r");
    }
    void addDatabase(const std::string& sid, bool asmStaging, std::vector<std::string> mounts)
    {
        RestoreEntity e;
        e.appname = sid;
        e.backupPiece = std::make_shared<OracleBackupPiece>();
        e.backupPiece->setSid(sid);
        e.rmanOptions = std::make_shared<RmanBackupOptions>();
        e.rmanOptions->setUseASM(asmStaging);
        image_.restoreEntities().push_back(e);
        if (!mounts.empty())
            image_.restoredMountpointmaps_[sid] = mounts;
        for (auto& m : mounts)
            image_.restoredMountpoints_.push_back(m);
    }
    std::string touch(const std::string& name) const { return root_.file("touch/" + name); }

    unix_test::TempDir root_, source_;
    std::string saved_;
    StubJobSession session_;
    MountedImage image_{nullptr, &session_};
};

TEST_F(MappedMountTest, AsmImageGetsOneCleanFolderPerDiskGroup)
{
    addDatabase("PROD", true, {"data_1"});
    addDatabase("PROD2", false, {"data_2"});
    fs::create_directories(touch("DATA_1"));
    root_.write("touch/DATA_1/stale.trace", "old");

    image_.prepareDatabaseFolders();

    EXPECT_TRUE(image_.useASM());
    for (const char* dg : {"DATA_1", "DATA_2"}) {
        const std::string dir = touch(dg);
        EXPECT_EQ("db_name=PROD\n", unix_test::TempDir::read(dir + "/init.ora")) << dg;
        EXPECT_EQ(0640u, modeOf(dir + "/init.ora")) << dg;
        EXPECT_EQ(0600u, modeOf(dir + "/PROD__rman.conf")) << dg;
        EXPECT_FALSE(fs::exists(dir + "/ORADATA")) << dg;
        EXPECT_EQ(3, std::distance(fs::directory_iterator(dir), fs::directory_iterator{}) + 1) << dg;
    }
    EXPECT_FALSE(fs::exists(touch("DATA_1/stale.trace")));
}

TEST_F(MappedMountTest, FileSystemImageGivesEachDatabaseItsOwnMountPoint)
{
    const std::string a = root_.file("mnt_a"), b = root_.file("mnt_b"), c = root_.file("mnt_c");
    for (const auto& d : {a, b, c})
        fs::create_directories(d);
    addDatabase("PROD", false, {a});
    addDatabase("PROD2", false, {b});
    addDatabase("PROD3", false, {});
    image_.restoredMountpoints_.push_back(c);

    image_.prepareDatabaseFolders();

    EXPECT_FALSE(image_.useASM());
    for (const auto& d : {a, b, c})
        EXPECT_TRUE(fs::exists(d + "/init.ora")) << d;
    EXPECT_FALSE(fs::exists(touch("")));
}

TEST_F(MappedMountTest, CopiesNeverGoThroughLinksOrOverOtherFiles)
{
    const std::string mnt = root_.file("mnt");
    fs::create_directories(mnt + "/PROD__rman.conf");
    const std::string victim = root_.write("victim", "keep");
    ::symlink(victim.c_str(), (mnt + "/init.ora").c_str());
    // A link in place of the folder itself.
    const std::string elsewhere = root_.file("elsewhere");
    fs::create_directories(elsewhere);
    ::symlink(elsewhere.c_str(), root_.file("linked").c_str());
    addDatabase("PROD", false, {mnt});
    addDatabase("PROD2", false, {root_.file("linked")});

    image_.prepareDatabaseFolders();

    // What stands in the way of a copy is refused, and left as it is.
    EXPECT_TRUE(fs::is_symlink(mnt + "/init.ora"));
    EXPECT_EQ("keep", unix_test::TempDir::read(victim));
    EXPECT_TRUE(fs::is_directory(mnt + "/PROD__rman.conf"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(MappedMountText, MountTypeComesOnlyFromTheRootsOptions)
{
    const struct {
        std::string request, type;
    } cases[] = {
        {"<restore-init policyoptions=\"a#b|quorvanetype#Log\"/>", "Log"},
        {"<restore-init policyoptions=\"a#b\"/>", ""},
        {"<restore-init><applications><application options=\"quorvanetype#log\"/></applications></restore-init>", ""},
        {"<restore-mount policyoptions=\"quorvanetype#log\"/>", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.type, oracle_mapped_mount::rootMountType(c.request)) << c.request;
}

TEST(MappedMountText, ReadonlyCatalogsOfALogImage)
{
    unix_test::TempDir src, dest;
    std::map<std::string, FILE*> files;
    for (const char* name : {"PROD_datafiles_readonly_catalog.conf", "init.ora"})
        files[name] = ::fopen(src.write(name, name).c_str(), "r");
    oracle_touch::Folder folder(dest.path());
    oracle_mapped_mount::copyConfigFiles(files, folder, oracle_mapped_mount::Copies::ReadonlyCatalogs, 0755, (gid_t)-1);
    for (auto& f : files)
        ::fclose(f.second);
    EXPECT_EQ("PROD_datafiles_readonly_catalog.conf",
              unix_test::TempDir::read(dest.file("PROD_datafiles_readonly_catalog.conf_L")));
    EXPECT_EQ(0755u, modeOf(dest.file("PROD_datafiles_readonly_catalog.conf_L")));
    EXPECT_FALSE(fs::exists(dest.file("init.ora")));
}

TEST(ValidateOracleUser, OnlyAnOrdinaryAccountOwningTheHome)
{
    unix_test::TempDir home;
    StubJobSession session;
    OracleRestoreService service(nullptr, &session);
    EXPECT_FALSE(service.validateOracleUser("root", "CLN", "/"));
    EXPECT_FALSE(service.validateOracleUser("no_such_user_kdr", "CLN", home.path()));
    EXPECT_FALSE(service.validateOracleUser("x;id", "CLN", home.path()));
    // An ordinary account that owns the home: the test's own, or, run as root, "nobody"
    // given the home.
    std::string user;
    if (::getuid() == 0) {
        const struct passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nullptr, nobody);
        ASSERT_EQ(0, ::chown(home.path().c_str(), nobody->pw_uid, nobody->pw_gid));
        user = "nobody";
    } else {
        user = ::getpwuid(::getuid())->pw_name;
    }
    EXPECT_TRUE(service.validateOracleUser(user, "CLN", home.path()));
    EXPECT_FALSE(service.validateOracleUser(user, "CLN", "/"));
    EXPECT_FALSE(service.validateOracleUser(user, "CLN", home.path() + "/missing"));
}

}  // namespace

namespace {

TEST_F(MappedMountTest, HookCopiesALogImagesCatalogsAndMarksNasRestores)
{
    unix_test::TmpDataDir tmp;
    CurrentJobName::get()->setJobName("Job_7");
    addFile("PROD_datafiles_readonly_catalog.conf", "catalog");
    image_.setSupportRestore(true);
    const struct {
        const char* name;
        RestoreService::RESTORE_OPTYPE op;
        DATA_MOVEMENT_MODE movement;
        std::string request;
        bool noac, catalog;
    } cases[] = {
        {"log mount", RestoreService::MOUNT, OUTOFBAND, "<restore-init policyoptions=\"quorvanetype#LOG\"/>", false,
         true},
        {"nas restore", RestoreService::RESTORE, OUTOFBAND, "<restore-init policyoptions=\"quorvanetype#Db\"/>", true,
         false},
        {"in-band nas restore", RestoreService::RESTORE, INBAND, "<restore-init policyoptions=\"quorvanetype#db\"/>",
         false, false},
        {"nas restore of a log image", RestoreService::RESTORE, OUTOFBAND,
         "<restore-init policyoptions=\"quorvanetype#log\"/>", false, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(tmp.file("Job_7"));
        image_.setRestoreOptype(c.op);
        image_.setDataMovementType(c.movement);
        image_.setNasStaging(true);
        image_.setNOACMountOption(false);
        image_.setRestoreInitXml(c.request);
        EXPECT_EQ(0, image_.mountMappedVolumes_Impl(nullptr)) << c.name;
        EXPECT_EQ(c.noac, image_.getNOACMountOption()) << c.name;
        EXPECT_EQ(c.catalog, fs::exists(tmp.file("Job_7/PROD_datafiles_readonly_catalog.conf_L"))) << c.name;
        EXPECT_FALSE(fs::exists(touch(""))) << c.name;
    }
    CurrentJobName::get()->setJobName("");
}

// A job named like one of the agent's own entries of its temporary-data folder (the mount
// records the next start undoes, a saved mount reply the start-up re-mounts from) has no
// job folder there: the catalogues go nowhere and the agent's entry stays as it was.
TEST_F(MappedMountTest, ALogMountOfAJobNamedLikeTheAgentsOwnEntriesWritesNothingThere)
{
    unix_test::TmpDataDir tmp;
    addFile("PROD_datafiles_readonly_catalog.conf", "catalog");
    image_.setSupportRestore(true);
    image_.setRestoreOptype(RestoreService::MOUNT);
    image_.setDataMovementType(OUTOFBAND);
    image_.setRestoreInitXml("<restore-init policyoptions=\"quorvanetype#log\"/>");
    ASSERT_EQ(0, ::mkdir(tmp.file("mountruns").c_str(), 0700));
    for (const char* job : {"mountruns", "copyruns", "Image_7_restore-mount_response", ".hidden"}) {
        CurrentJobName::get()->setJobName(job);
        EXPECT_EQ(0, image_.mountMappedVolumes_Impl(nullptr)) << job;
        EXPECT_FALSE(fs::exists(tmp.file(std::string(job) + "/PROD_datafiles_readonly_catalog.conf_L"))) << job;
    }
    EXPECT_EQ(0700u, modeOf(tmp.file("mountruns")));
    EXPECT_FALSE(fs::exists(tmp.file("copyruns")));
    EXPECT_FALSE(fs::exists(tmp.file("Image_7_restore-mount_response")));
    CurrentJobName::get()->setJobName("");
}

}  // namespace
