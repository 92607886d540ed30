// The application-aware unmount: what it removes from the touch folder, the lines it
// hands to the root shell, its codes, and when it completes ASM work instead.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "framework/src/NameValueCollection.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/restore/OracleASMCompletion.h"
#include "providers/oracle/restore/OracleAppUnmount.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/restore/tests/RestoreTestSupport.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

namespace fs = std::filesystem;

const char* const kRewind = "/kdr/kdr_scripts/asmclone/OracleASMDBRewind.sh";
const char* const kOratab = "/kdr/kdr_scripts/oracleclone/cleanupOratab.sh";

class RecordingActions : public oracle_unmount::Actions {
public:
    std::vector<std::string> lines;
    int rewindRc = 0;
    bool undo = false;
    std::vector<std::string> locksDeleted, stopped;
    int migrateRc = -100, rebalanceRc = -100;
    std::string calls;

    int runAsRoot(const std::string& line) override
    {
        lines.push_back(line);
        return line.find(kRewind) != std::string::npos ? rewindRc : 0;
    }
    bool isundoSwitch(const std::string&) override { return undo; }
    void deleteSwitchLock(const std::string& dg) override { locksDeleted.push_back(dg); }
    void stopDatabase(const std::string& db) override { stopped.push_back(db); }
    int completeMigrate(OracleRestoreService&) override { return calls += "migrate ", migrateRc; }
    int completeRebalance(OracleRestoreService&) override { return calls += "rebalance ", rebalanceRc; }
    std::vector<std::string> scripts() const
    {
        std::vector<std::string> out;
        for (const auto& l : lines)
            out.push_back(l.find(kRewind) != std::string::npos ? "rewind" : l.find(kOratab) != std::string::npos ? "oratab" : l);
        return out;
    }
};

NameValueCollection options(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    NameValueCollection c;
    for (const auto& p : pairs)
        c.add(p.first, p.second);
    return c;
}

class AppUnmountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = dirs().installDir();
        dirs().setInstallDir(root_.path());
        fs::create_directories(root_.file("touch"));
        fs::create_directories(root_.file("home/network/admin"));
        root_.write("home/network/admin/tnsnames.ora", "");
        home_ = root_.file("home");
        service_.setSupportRestore(true);
        service_.setRestoreOptype(RestoreService::UNMOUNT);
        service_.setRestoreInitXml("<restore-init/>");
        service_.setUnmountActions(actions_);
        addDatabase("PROD", {{"databasesid", "CLN"}, {"username", "oracle"}, {"orahome", home_}});
    }
    void TearDown() override { dirs().setInstallDir(saved_); }
    static AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }

    void addDatabase(const std::string& sid, const std::vector<std::pair<std::string, std::string>>& db)
    {
        service_.restoreEntities().push_back(restore_test::entityOf(sid));
        jobOptions_.addSubCollection(sid, options(db));
        service_.setProvisionOptions(jobOptions_);
    }
    void setJobOption(const std::string& name, const std::string& value)
    {
        jobOptions_.add(name, value);
        service_.setProvisionOptions(jobOptions_);
    }
    int unmount() { return service_.unmountMappedApplications_Impl(nullptr); }
    std::string touch(const std::string& name) const { return root_.file("touch/" + name); }

    unix_test::TempDir root_;
    std::string saved_, home_;
    StubJobSession session_;
    OracleRestoreService service_{nullptr, &session_};
    std::shared_ptr<RecordingActions> actions_ = std::make_shared<RecordingActions>();
    NameValueCollection jobOptions_;
};

TEST_F(AppUnmountTest, CloneTeardownRemovesKeeperFilesAndRunsBothScripts)
{
    setJobOption("jobwide", "x");
    fs::create_directories(touch("CLN"));
    root_.write("touch/CLN/keeper", "k");
    fs::create_directories(touch("DATA_CLN"));
    root_.write("touch/DATA_CLN/init.ora", "i");
    root_.write("touch/CLN.asmappmount", "data_cln");
    root_.write("touch/CLNX", "another database's");

    EXPECT_EQ(0, unmount());

    EXPECT_FALSE(fs::exists(touch("CLN")));
    EXPECT_FALSE(fs::exists(touch("DATA_CLN")));
    EXPECT_FALSE(fs::exists(touch("CLN.asmappmount")));
    EXPECT_TRUE(fs::exists(touch("CLNX")));
    ASSERT_EQ(2u, actions_->lines.size());
    EXPECT_EQ("tnsadmindir='" + home_ +
                  "/network/admin';export tnsadmindir;useexistingorapw=false;export useexistingorapw;"
                  "nooratabupdate=false;export nooratabupdate;" +
                  kRewind + " 'CLN' '" + home_ + "' 'oracle'",
              actions_->lines[0]);
    EXPECT_EQ(std::string(kOratab) + " 'CLN'", actions_->lines[1]);
}

TEST_F(AppUnmountTest, RequestValuesReachTheScriptsAsTheyAre)
{
    // The real root shell runs the line; a stand-in script reports what it was given.
    const std::string marker = root_.file("ran");
    const std::string tns = root_.file("t $(touch " + marker + ") ';x");
    fs::create_directories(tns);
    root_.write("t $(touch " + marker + ") ';x/tnsnames.ora", "");
    const std::string report = root_.file("report");
    const std::string script = root_.write("rewind.sh", "#!/bin/sh\nprintf '%s\\n' \"$tnsadmindir\" \"$opname\" \"$@\" > '" +
                                                            report + "'\n");
    ::chmod(script.c_str(), 0755);
    oracle_unmount::Teardown t;
    t.sid = "C;LN";
    t.home = home_;
    t.user = "or`id`acle";
    t.tnsdir = tns;
    t.opname = "re|pro $HOME";
    std::string line = oracle_unmount::rewindLine(t);
    line.replace(line.find(kRewind), std::string(kRewind).size(), script);

    ASSERT_EQ(0, ::system(("/bin/sh -c " + EscapeHelper::shellQuote(line)).c_str()));

    EXPECT_EQ(tns + "\nre|pro $HOME\nC;LN\n" + home_ + "\nor`id`acle\n", unix_test::TempDir::read(report));
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(AppUnmountTest, OptionErrorsStopAtTheFirstBadDatabase)
{
    addDatabase("PROD2", {{"databasesid", "CLN2"}, {"orahome", home_}});
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> first;
        int rc;
        size_t scripts;
    } cases[] = {
        {"second has no user", {{"databasesid", "CLN"}, {"username", "oracle"}, {"orahome", home_}}, 5307, 2},
        {"first has no SID", {{"username", "oracle"}, {"orahome", home_}}, 5309, 0},
        {"first has no home", {{"databasesid", "CLN"}, {"username", "oracle"}}, 5310, 0},
        {"first's home is gone", {{"databasesid", "CLN"}, {"username", "oracle"}, {"orahome", "/nonexistent"}}, 5311, 0},
    };
    for (const auto& c : cases) {
        NameValueCollection all;
        all.add("jobwide", "x");
        all.addSubCollection("PROD", options(c.first));
        all.addSubCollection("PROD2", options({{"databasesid", "CLN2"}, {"orahome", home_}}));
        service_.setProvisionOptions(all);
        actions_->lines.clear();
        EXPECT_EQ(c.rc, unmount()) << c.name;
        EXPECT_EQ(c.scripts, actions_->lines.size()) << c.name;
    }
}

TEST_F(AppUnmountTest, StaleTnsSettingsDoNotKeepTheCloneRunning)
{
    setJobOption("jobwide", "x");
    fs::create_directories(touch("CLN"));
    fs::remove(root_.file("home/network/admin/tnsnames.ora"));
    EXPECT_EQ(5539, unmount());
    EXPECT_EQ((std::vector<std::string>{"rewind", "oratab"}), actions_->scripts());
    EXPECT_FALSE(fs::exists(touch("CLN")));

    actions_->lines.clear();
    fs::remove_all(root_.file("home/network"));
    EXPECT_EQ(5538, unmount());
    EXPECT_EQ((std::vector<std::string>{"rewind", "oratab"}), actions_->scripts());
}

TEST_F(AppUnmountTest, WhenTheOratabCleanupRuns)
{
    const struct {
        const char* name;
        std::string jobNooratab, dbNooratab;
        int rewindRc;
        bool sw, rebalanceOnLog;
        std::vector<std::string> scripts;
    } cases[] = {
        {"plain clone", "", "", 0, false, false, {"rewind", "oratab"}},
        {"rewind failed", "", "", 1, false, false, {"rewind"}},
        {"no oratab update", "TRUE", "", 0, false, false, {"rewind"}},
        {"only the database asks", "", "true", 0, false, false, {"rewind", "oratab"}},
        {"switch", "", "", 0, true, false, {"rewind"}},
    };
    for (const auto& c : cases) {
        NameValueCollection all;
        all.add("jobwide", "x");
        if (!c.jobNooratab.empty())
            all.add("nooratabupdate", c.jobNooratab);
        std::vector<std::pair<std::string, std::string>> db = {
            {"databasesid", "CLN"}, {"username", "oracle"}, {"orahome", home_}};
        if (!c.dbNooratab.empty())
            db.push_back({"nooratabupdate", c.dbNooratab});
        all.addSubCollection("PROD", options(db));
        service_.setProvisionOptions(all);
        service_.setSwitch(c.sw);
        actions_->rewindRc = c.rewindRc;
        actions_->lines.clear();
        EXPECT_EQ(0, unmount()) << c.name;
        EXPECT_EQ(c.scripts, actions_->scripts()) << c.name;
        const bool flagged = actions_->lines[0].find("nooratabupdate=true") != std::string::npos;
        EXPECT_EQ(!c.jobNooratab.empty(), flagged) << c.name;
    }
}

TEST_F(AppUnmountTest, RestoreUnmountKeepsKeeperFilesAndTellsTheScripts)
{
    setJobOption("jobwide", "x");
    fs::create_directories(touch("CLN"));
    service_.setRestoreInitXml("<restore-init unmountoptype=\"Restore\"/>");
    service_.setMultiRestoreOpname("reprovision");
    EXPECT_EQ(0, unmount());
    EXPECT_TRUE(fs::exists(touch("CLN")));
    ASSERT_EQ(2u, actions_->lines.size());
    EXPECT_NE(std::string::npos, actions_->lines[0].find("opname='reprovision';export opname;isrestore=true;"));
    EXPECT_EQ(0u, actions_->lines[1].find("opname='reprovision';export opname;isrestore=true;export isrestore;"));
}

TEST_F(AppUnmountTest, NamesThatAreNoPathPartRemoveNothing)
{
    setJobOption("jobwide", "x");
    fs::create_directories(touch("keep"));
    root_.write("touch/keep/x", "x");
    root_.write("touch/...asmappmount", "../keep");
    NameValueCollection all;
    all.add("jobwide", "x");
    all.addSubCollection("PROD", options({{"databasesid", ".."}, {"username", "oracle"}, {"orahome", home_}}));
    service_.setProvisionOptions(all);
    EXPECT_EQ(0, unmount());
    EXPECT_TRUE(fs::exists(touch("keep/x")));
    EXPECT_TRUE(fs::exists(touch("...asmappmount")));
    EXPECT_TRUE(fs::exists(root_.file("touch")));
}

TEST_F(AppUnmountTest, DispatchByOperationAndImage)
{
    const std::string db = "<restore-init policyoptions=\"quorvanetype#db\"/>";
    const std::string log = "<restore-init policyoptions=\"quorvanetype#log\"/>";
    const struct {
        const char* name;
        RestoreService::RESTORE_OPTYPE op;
        std::string request;
        bool rebalance, migrate;
        int rc;
        std::string calls;
        size_t scripts;
    } cases[] = {
        {"restore is a no-op", RestoreService::RESTORE, db, false, false, 0, "", 0},
        {"log image has no application", RestoreService::UNMOUNT, log, false, false, 0, "", 0},
        {"rebalance of a database image", RestoreService::UNMOUNT, db, true, false, 5723, "rebalance ", 0},
        {"migrate wins over rebalance", RestoreService::UNMOUNT, db, true, true, 5753, "migrate ", 0},
        {"rebalance of a log image unmounts", RestoreService::UNMOUNT, "<restore-init/>", true, false, 0, "", 1},
    };
    for (const auto& c : cases) {
        service_.setRestoreOptype(c.op);
        service_.setRestoreInitXml(c.request);
        service_.setRebalance(c.rebalance);
        service_.setMigrate(c.migrate);
        setJobOption("jobwide", "x");
        actions_->rebalanceRc = 5723;
        actions_->migrateRc = 5753;
        actions_->calls.clear();
        actions_->lines.clear();
        EXPECT_EQ(c.rc, unmount()) << c.name;
        EXPECT_EQ(c.calls, actions_->calls) << c.name;
        EXPECT_EQ(c.scripts, actions_->lines.size()) << c.name;
    }
    service_.setSupportRestore(false);
    EXPECT_EQ(0, unmount());
}

TEST_F(AppUnmountTest, SwitchToUndoStopsTheSourceDatabase)
{
    setJobOption("jobwide", "x");
    service_.setRestoreInitXml(
        "<restore-init policyoptions=\"quorvanetype#db\"><applications><app><vol/><vol mountedvgname=\"DATA_SW\"/>"
        "</app></applications><hostObjectMetadata><backupHost><applicationsAndVolumesets/><applications>"
        "<application name=\"PROD\"/></applications></backupHost></hostObjectMetadata></restore-init>");
    for (bool undo : {false, true}) {
        actions_->undo = undo;
        actions_->stopped.clear();
        actions_->locksDeleted.clear();
        EXPECT_EQ(0, unmount());
        EXPECT_EQ(std::vector<std::string>{"DATA_SW"}, actions_->locksDeleted);
        EXPECT_EQ(undo ? std::vector<std::string>{"PROD"} : std::vector<std::string>{}, actions_->stopped);
    }
}

}  // namespace

TEST_F(AppUnmountTest, FoldersOfAnotherDatabasesAsmMountStay)
{
    setJobOption("jobwide", "x");
    struct Case {
        const char* sid;         // the database torn down
        const char* ownGroup;    // its own ASM mount marker's disk group, "" for none
        const char* otherGroup;  // another database's marker
        const char* kept;        // the folder that must stay
    };
    const Case cases[] = {
        {"OTHSTG", "", "othstg", "OTHSTG"},    // a SID that names another mount's disk-group folder
        {"CLN", "shared", "SHARED", "SHARED"},  // a disk group that another clone mounts too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sid);
        fs::remove_all(touch(""));
        fs::create_directories(touch(c.kept));
        root_.write(std::string("touch/") + c.kept + "/metadata", "theirs");
        root_.write("touch/CLN2.asmappmount", c.otherGroup);
        if (*c.ownGroup)
            root_.write(std::string("touch/") + c.sid + ".asmappmount", c.ownGroup);
        const bool ownFolder = std::string(c.sid) != c.kept;
        if (ownFolder)
            fs::create_directories(touch(c.sid));
        NameValueCollection all;
        all.add("jobwide", "x");
        all.addSubCollection("PROD", options({{"databasesid", c.sid}, {"username", "oracle"}, {"orahome", home_}}));
        service_.setProvisionOptions(all);
        actions_->lines.clear();

        EXPECT_EQ(0, unmount());

        EXPECT_TRUE(fs::exists(touch(std::string(c.kept) + "/metadata")));
        EXPECT_TRUE(fs::exists(touch("CLN2.asmappmount")));
        EXPECT_FALSE(fs::exists(touch(std::string(c.sid) + ".asmappmount")));
        EXPECT_NE(ownFolder, fs::exists(touch(c.sid)));
        EXPECT_EQ((std::vector<std::string>{"rewind", "oratab"}), actions_->scripts());
    }
}

// The progress of a rebalance that ASM cannot be asked about (no grid user, no instance,
// a failing query) is no progress: the last estimate holds a while, but the wait on it
// ends once the reads have failed for as long as the wait for the dropped disks may last
// (a day of checks every 300 s), so that the job ends instead of polling for good.
TEST_F(AppUnmountTest, ARebalanceWhoseProgressCannotBeReadIsNotWaitedForForever)
{
    service_.setRestoreInitXml("<restore-init devices=\"/dev/rdsk/c3t1d0s6\" powerfactor=\"4\"/>");
    service_.initializeASMService("rebalance");
    ASSERT_TRUE(service_.rebalanceHelper());
    oracle_asm_completion::ServiceHost host(service_);
    int minutes = 30, reads = 0;
    while (minutes != 0 && reads < 1000) {
        host.refreshEstimate(minutes);
        ++reads;
        if (reads < 288) {
            ASSERT_EQ(30, minutes) << "a failed read keeps the estimate, read " << reads;
        }
    }
    EXPECT_EQ(288, reads) << "the wait ends after a day of failed reads";
}
