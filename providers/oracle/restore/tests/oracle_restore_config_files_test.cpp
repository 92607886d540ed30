// The configuration files of a mount's final reply: renaming, hand-over, the control-file
// script and what a planted link cannot do.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "agentutils/AgentDirs.h"
#include "agentutils/CurrentJobName.h"
#include "framework/src/NameValueCollection.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/restore/OracleRestoreConfigFiles.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

using oracle_config_files::Request;
using oracle_config_files::TraceEntity;
using Files = std::multimap<std::string, FILE*>;

// Reads from the handle's current position up to its end and then rewinds, so the same handle can
// be read again by a later check. It doesn't close the handle; that stays with whoever owns it.
std::string contentOf(FILE* file)
{
    std::string text;
    char buf[512];
    size_t n;
    // fread gives 0 at the end of the file and also on an error, so a failed read shows up as text
    // that is too short.
    while ((n = ::fread(buf, 1, sizeof buf, file)) > 0)
        text.append(buf, n);
    ::rewind(file);
    return text;
}

// Each test gets its own temporary folder, a request for a mount of "job1" and an empty collection
// for the handles. The request starts as out-of-band, so a test that wants the control-file script
// has to set INBAND, hasProvisionEntries and the entities itself.
class RestoreConfigFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder is upper case while jobName below is "job1": files are found only if collect
        // maps the job's name to the folder's case.
        std::filesystem::create_directory(touch_.file("JOB1"));
        request_.optype = RestoreService::MOUNT;
        request_.movement = OUTOFBAND;
        request_.jobName = "job1";
        request_.touchDir = touch_.path();
    }
    void TearDown() override
    {
        // collect hands over open handles and the receiver closes them. A test that uses files_
        // must not close one itself, or it would be closed twice.
        for (auto& f : files_)
            ::fclose(f.second);
    }
    std::string put(const std::string& name, const std::string& text) { return touch_.write("JOB1/" + name, text); }
    std::string at(const std::string& name) const { return touch_.file("JOB1/" + name); }
    // Joins the contents of equal keys, so a file handed over twice shows as doubled text ("xx"
    // for "x") and fails the comparison instead of vanishing in the map.
    std::map<std::string, std::string> handed() const
    {
        std::map<std::string, std::string> out;
        for (auto& f : files_)
            out[f.first] += contentOf(f.second);
        return out;
    }

    unix_test::TempDir touch_;
    Request request_;
    Files files_;
};

// The prefix is matched in any case, as "JOB1_init.ora" and "job1_b" both lose it. "job1_" would
// be left with an empty name, so it keeps its old one and isn't handed over, and another job's
// file isn't touched.
TEST_F(RestoreConfigFilesTest, RenamesTheJobsFilesAndHandsThemOverOpen)
{
    put("JOB1_init.ora", "db_name=CLN\n");
    put("job1_b", "b");
    put("other_init.ora", "other");
    put("job1_", "bare prefix");

    EXPECT_EQ(0, oracle_config_files::collect(request_, files_));

    EXPECT_EQ((std::map<std::string, std::string>{{"b", "b"}, {"init.ora", "db_name=CLN\n"}}), handed());
    EXPECT_TRUE(std::filesystem::exists(at("init.ora")));
    EXPECT_FALSE(std::filesystem::exists(at("JOB1_init.ora")));
    EXPECT_TRUE(std::filesystem::exists(at("other_init.ora")));
    EXPECT_TRUE(std::filesystem::exists(at("job1_")));
}

// Every case breaks one condition: the wrong operation, an empty job name, a name with a path in
// it, or a job without a folder. Having nothing to do is a success, so the result is 0 each time.
TEST_F(RestoreConfigFilesTest, NothingForOtherJobsOrFolders)
{
    put("job1_init.ora", "x");
    const struct {
        RestoreService::RESTORE_OPTYPE optype;
        std::string job;
    } cases[] = {
        {RestoreService::UNMOUNT, "job1"}, {RestoreService::RESTORE, "job1"}, {RestoreService::MOUNT, ""},
        {RestoreService::MOUNT, "../job1"}, {RestoreService::MOUNT, "job2"},
    };
    for (const auto& c : cases) {
        request_.optype = c.optype;
        request_.jobName = c.job;
        EXPECT_EQ(0, oracle_config_files::collect(request_, files_)) << c.job;
        EXPECT_TRUE(files_.empty()) << c.optype << " " << c.job;
    }
    // The file still has its prefix, so the skipped cases don't rename either.
    EXPECT_TRUE(std::filesystem::exists(at("job1_init.ora")));
}

// Three links are laid out, one for each place where collect touches a file: the job's own file,
// the script to be written, and the trace to be read. All point at a file outside the job's
// folder.
TEST_F(RestoreConfigFilesTest, PlantedLinksAreNeitherReadNorWrittenThrough)
{
    const std::string secret = touch_.write("secret", "root only");
    ::symlink(secret.c_str(), at("job1_init.ora").c_str());
    // A link where the script goes, and a trace that is itself a link.
    put("CLN_controlfile.trace", "CREATE CONTROLFILE REUSE DATABASE \"PROD\" NORESETLOGS\n");
    ::symlink(secret.c_str(), at("CLN_controlfile.trace.sql").c_str());
    ::symlink(secret.c_str(), at("DEV_controlfile.trace").c_str());
    // The script step runs only in-band and with provision entries; without these two lines the
    // links at the script and the trace would not be reached. The first entity pairs a real trace
    // with a linked script path, the second has a linked trace.
    request_.movement = INBAND;
    request_.hasProvisionEntries = true;
    request_.entities = {{"PROD", "PROD", "CLN"}, {"PROD2", "PROD2", "DEV"}};

    oracle_config_files::collect(request_, files_);

    EXPECT_TRUE(files_.empty());
    // Had the script been written through the link, the secret would now hold the CREATE
    // CONTROLFILE statement.
    EXPECT_EQ("root only", unix_test::TempDir::read(secret));
    // The job's own file was a link: renamed like any entry, never opened.
    EXPECT_TRUE(std::filesystem::is_symlink(at("init.ora")));
}

TEST_F(RestoreConfigFilesTest, AFileWithANameElsewhereIsNotHandedOver)
{
    // The folder's group may write it, and on Solaris anyone may link another user's
    // file: a second name of root's file must not carry it to the appliance.
    const std::string secret = touch_.write("shadow", "root:hash");
    ::chmod(secret.c_str(), 0600);
    // A hard link is a regular file to lstat, so a check for symbolic links can't catch it. What
    // tells it apart is the link count, which is 2 here.
    ASSERT_EQ(0, ::link(secret.c_str(), at("job1_shadow").c_str()));
    put("job1_init.ora", "db_name=CLN\n");
    // Has to exist before collect runs, since the message checked below is logged during that
    // call.
    unix_test::LogCapture log;

    EXPECT_EQ(0, oracle_config_files::collect(request_, files_));

    // One refused file doesn't stop the rest: init.ora is still handed over and the result stays
    // 0.
    EXPECT_EQ((std::map<std::string, std::string>{{"init.ora", "db_name=CLN\n"}}), handed());
    // The message names the file without its prefix, so the renaming comes before the refusal.
    EXPECT_NE(std::string::npos, log.text().find(at("shadow") + " has another name"));
    EXPECT_EQ("root:hash", unix_test::TempDir::read(secret));
}

// The trace is found under the new SID, DEV1, but its script is handed over under the source's
// name, PROD. The quoted name is matched in any case, as the entity says "prod" and the trace
// "PROD".
TEST_F(RestoreConfigFilesTest, InBandTraceBecomesTheCopysScript)
{
    // Everything before CREATE CONTROLFILE is dropped, and so is the comment line within the
    // statement. The rest keeps its line breaks and spacing.
    put("DEV1_controlfile.trace",
        "-- trace header\n"
        "STARTUP NOMOUNT\n"
        "\n"
        "CREATE CONTROLFILE REUSE DATABASE \"PROD\" NORESETLOGS  ARCHIVELOG\n"
        "LOGFILE\n"
        "  GROUP 1 '+DATA/prod/redo01.log'  SIZE 200M,\n"
        "-- comment inside\n"
        "DATAFILE\n"
        "  '+DATA/prod/system01.dbf',\n"
        "  '+FRA'\n"
        "CHARACTER SET AL32UTF8\n"
        ";\n");
    request_.movement = INBAND;
    request_.hasProvisionEntries = true;
    request_.entities = {{"PROD", "prod", "DEV1"}};
    // The map is in lower case, yet the script gets upper-case names: '+DATA/prod/redo01.log'
    // turns into '+DATA_DEV1/prod/redo01.log', with only the disk group changed. '+FRA' has no
    // path behind it and must be mapped too.
    request_.restoredMountmaps = {{"data", "data_dev1"}, {"fra", "fra_dev1"}};

    oracle_config_files::collect(request_, files_);

    // REUSE becomes SET and NORESETLOGS becomes RESETLOGS because the database gets a new name:
    // Oracle takes one only with SET, and SET requires RESETLOGS.
    const std::string script =
        "CREATE CONTROLFILE SET DATABASE \"DEV1\" RESETLOGS  ARCHIVELOG\n"
        "LOGFILE\n"
        "  GROUP 1 '+DATA_DEV1/prod/redo01.log'  SIZE 200M,\n"
        "DATAFILE\n"
        "  '+DATA_DEV1/prod/system01.dbf',\n"
        "  '+FRA_DEV1'\n"
        "CHARACTER SET AL32UTF8\n"
        ";\n";
    EXPECT_EQ((std::map<std::string, std::string>{{"PROD_controlfile.trace", script}}), handed());
    struct stat st;
    // lstat looks at the entry itself, so a link left in the script's place would not pass for the
    // file it points to.
    ASSERT_EQ(0, ::lstat(at("DEV1_controlfile.trace.sql").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(RestoreConfigFilesTest, ScriptTakesThePlaceOfTheTraceUnderTheSameKey)
{
    // New SID equal to the database's name: the renamed trace and the script share a key.
    put("job1_PROD_controlfile.trace", "CREATE CONTROLFILE REUSE DATABASE \"PROD\" NORESETLOGS\nLOGFILE\n");
    // The trace starts with the job's prefix here, so it has the name the script step looks for
    // only after the renaming. That step therefore has to come second.
    request_.movement = INBAND;
    request_.hasProvisionEntries = true;
    request_.entities = {{"PROD", "PROD", "PROD"}};

    oracle_config_files::collect(request_, files_);

    // The collection is a multimap and would keep both entries. A count of 1 shows that the script
    // replaced the trace and was not added beside it.
    ASSERT_EQ(1u, files_.count("PROD_controlfile.trace"));
    // Same name: the statement's first line is kept as the trace has it.
    EXPECT_EQ("CREATE CONTROLFILE REUSE DATABASE \"PROD\" NORESETLOGS\nLOGFILE\n",
              handed()["PROD_controlfile.trace"]);
    // On disk the script has its own ".sql" name, while its key is the trace's name without that
    // ending.
    EXPECT_TRUE(std::filesystem::exists(at("PROD_controlfile.trace.sql")));
}

TEST(TraceToScript, OnlyTheQuotedNameIsRenamed)
{
    // An old name that is also a word of the statement.
    EXPECT_EQ("CREATE CONTROLFILE SET DATABASE \"CLN\" RESETLOGS\n",
              oracle_config_files::traceToScript("CREATE CONTROLFILE REUSE DATABASE \"DATABASE\" NORESETLOGS\n",
                                                 "database", "cln", {}));
    // A trace without the statement gives empty text, not its comment lines.
    EXPECT_EQ("", oracle_config_files::traceToScript("no statement\n-- at all\n", "A", "B", {}));
    // Names holding the keywords stay whole.
    const struct {
        // The order of replacements matters here. If the new name went in first, a later change of
        // REUSE to SET would make "REUSEDB" into "SETDB", and NORESETLOGS would lose its first two
        // letters inside the quotes as well.
        const char* oldSid;
        const char* newSid;
        const char* expected;
    } cases[] = {
        {"PROD", "reusedb", "CREATE CONTROLFILE SET DATABASE \"REUSEDB\" RESETLOGS\n"},
        {"PROD", "NORESETLOGS", "CREATE CONTROLFILE SET DATABASE \"NORESETLOGS\" RESETLOGS\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, oracle_config_files::traceToScript(
                                  "CREATE CONTROLFILE REUSE DATABASE \"PROD\" NORESETLOGS\n", c.oldSid, c.newSid, {}))
            << c.newSid;
}

TEST_F(RestoreConfigFilesTest, OutOfBandOrNoOwnOptionsHandsOverOnlyRenamedFiles)
{
    put("job1_init.ora", "x");
    put("DEV1_controlfile.trace", "CREATE CONTROLFILE REUSE DATABASE \"PROD\"\n");
    request_.entities = {{"PROD", "PROD", "DEV1"}};
    // Each pass meets one of the two conditions for a script and fails the other: first
    // out-of-band with provision entries, then in-band without them.
    for (bool inband : {false, true}) {
        request_.movement = inband ? INBAND : OUTOFBAND;
        request_.hasProvisionEntries = !inband;
        // The first pass already took the prefix off init.ora, so the second finds nothing to hand
        // over and the content stays a single "x". The trace has no job prefix and is not handed
        // over in either pass.
        oracle_config_files::collect(request_, files_);
    }
    EXPECT_EQ((std::map<std::string, std::string>{{"init.ora", "x"}}), handed());
    EXPECT_FALSE(std::filesystem::exists(at("DEV1_controlfile.trace.sql")));
}

}  // namespace

namespace {

// Makes applications_ reachable, so that the test can put an instance in place directly.
class MountedJob : public OracleRestoreService {
public:
    using OracleRestoreService::OracleRestoreService;
    using OracleRestoreService::applications_;
};

// Runs the same work through the service, which has to build the entities from its options,
// restore entities and applications. The install folder and job name are global to the process, so
// they are put back at the end for later tests.
TEST(RestoreConfigFilesService, EachDatabaseScriptComesFromItsCopysTrace)
{
    unix_test::TempDir root;
    AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
    const std::string saved = dirs.installDir();
    dirs.setInstallDir(root.path());
    std::filesystem::create_directories(root.file("touch/JOB1"));
    root.write("touch/JOB1/DEV1_controlfile.trace", "CREATE CONTROLFILE REUSE DATABASE \"PRIM\" NORESETLOGS\n");
    CurrentJobName::get()->setJobName("job1");

    StubJobSession session;
    MountedJob job(nullptr, &session);
    job.setSupportRestore(true);
    job.setRestoreOptype(RestoreService::MOUNT);
    job.setDataMovementType(INBAND);
    NameValueCollection options;
    options.add("jobwide", "x");
    NameValueCollection db;
    // With no SID map on disk yet and no mounted SID set, this option is what makes DEV1 the new
    // SID of PROD.
    db.add("databasesid", "DEV1");
    options.addSubCollection("PROD", db);
    job.setProvisionOptions(options);
    RestoreEntity entity;
    entity.appname = "PROD";
    entity.backupPiece = std::make_shared<OracleBackupPiece>();
    entity.backupPiece->setSid("PROD");
    job.restoreEntities().push_back(entity);
    auto app = std::make_shared<OracleInstance>("PROD");
    // The trace quotes PRIM while the entity's SID is PROD: the script's key comes from the one,
    // and the name it replaces is the other.
    app->setPrimaryName("PRIM");
    job.applications_.push_back(app);

    // The reply carries PROD's control-file script, renamed for the clone DEV1.
    const auto expectDev1Script = [&job] {
        // The ASSERT below returns from the lambda only, so the lines that reset the global state
        // still run when it fails.
        Files files;
        EXPECT_EQ(0, job.getRestoreConfigFiles_Impl(nullptr, files));
        ASSERT_EQ(1u, files.count("PROD_controlfile.trace"));
        EXPECT_EQ("CREATE CONTROLFILE SET DATABASE \"DEV1\" RESETLOGS\n", contentOf(files.begin()->second));
        for (auto& f : files)
            ::fclose(f.second);
    };
    expectDev1Script();

    // Cloned as DEV1; the SID map names another SID for PROD by the time of the reply.
    root.write("touch/JOB1/DEV1_controlfile.trace", "CREATE CONTROLFILE REUSE DATABASE \"PRIM\" NORESETLOGS\n");
    std::filesystem::create_directories(root.file("tmpdata"));
    // If the map won, the trace would be looked for under OTHER, where there is none, and PROD
    // would get no script.
    root.write("tmpdata/sidmap", "PROD OTHER\n");
    // The SID recorded at the mount has to outweigh the map, since the trace on disk bears the
    // name the copy was really mounted with.
    job.restoreEntities().front().mountedSid = "DEV1";
    job.restoreEntities().front().mountStarted = true;
    expectDev1Script();
    CurrentJobName::get()->setJobName("");
    dirs.setInstallDir(saved);
}

}  // namespace
