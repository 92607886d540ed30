// The clone scripts of an application-aware mount on the simulated host with the
// stand-in Oracle, recording fixtures in place of the installed scripts: what a clone run
// as the database owner's login shell or as root is given (argv, uid, environment,
// input), that the password stays out of every command line and log, and what a failed
// clone leaves in its folder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "framework/unix/tests/UnixTestSupport.h"
#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/restore/OracleCloneEnv.h"
#include "providers/oracle/restore/OracleCloneScripts.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/restore/tests/RestoreTestSupport.h"
#include "agentutils/CurrentJobName.h"
#include "framework/src/NameValueCollection.h"
#include "qrn/common/framework/ExecutionResult.h"

#include <filesystem>
#include <fstream>

using namespace appmount;
using rig::argvIs;
using rig::ctl;
using rig::has;
using rig::journal;

namespace {

// The space, quote, dollar sign and semicolon would each be split or interpreted by a shell that
// met them unquoted, so a password that arrives whole shows it was not pasted raw into command
// text. Searches for a leak use just the first five characters, which also finds a copy that is
// cut short or quoted differently further on.
const std::string kPassword = "pa ss'$;x";
// The owner's clone script lies in this folder, and its per-SID files, such as CLN_errMsg, are
// written here too. Tests therefore replace the script and read its traces in one place.
const std::string kFolder = "/kdr/kdr_scripts/oracleclone";

// A home of the oracle user whose TNS folder and file are its owner's, as an install leaves them.
void addOwnedHome(const std::string& home)
{
    // The home is registered with the simulated host first; the TNS folder and file are then made
    // on the real file system beneath the same path.
    ctl("home add " + home + " --owner oracle --version 19.3.0.0.0");
    std::filesystem::create_directories(home + "/network/admin");
    std::ofstream(home + "/network/admin/tnsnames.ora") << "\n";
    // The test process created these files, so they are handed over explicitly. An ASSERT in a
    // helper returns from the helper alone, which is why callers wrap this function in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(0, rig::sh("chown -R oracle:oinstall " + home + "/network").exit);
}

// Fixture that gives each test a fresh set of recording scripts and an empty journal, so that a
// test can count script runs exactly. Host state such as oratab, homes and folders is not reset
// here; tests that change it use names of their own or put it back.
class AppMountRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so outside the simulated host
        // the test fails here, before a script under /kdr is replaced.
        if (!rig::rigAvailable())
            GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
        // The recorders are written anew before each test because some tests overwrite these same
        // paths with the installed scripts or with a script of their own. The second argument is
        // the name under which journal() later finds the runs.
        for (const char* script : {"oracleclone/OracleAppMount.sh", "oracleclone/OracleAppMount_tstamp.sh",
                                   "asmclone/OracleAppMount.sh", "asmclone/OracleAppMount_tstamp.sh",
                                   "oracleclone/chownerperm.sh", "oracleclone/updateTNSNames.sh",
                                   "asmclone/OracleASMDBRewind.sh", "oracleclone/cleanupOratab.sh"})
            rig::recorder(std::string("/kdr/kdr_scripts/") + script, script);
        // Tests expect exactly one entry per script, so runs recorded by an earlier test have to
        // be gone before the body starts.
        ctl("journal reset");
        ctl("fault clear");
    }

    // Builds the environment shared by the direct runs. The login arrives in the script as ouser
    // and opass, and the provision map's entries under their own names. The note value holds a
    // semicolon and a command substitution, so it reaches the script unchanged only if no shell
    // evaluates it on the way.
    CloneEnv environment(bool csh = false)
    {
        CloneEnvInputs in;
        in.provisionmap = {{"databasesid", "CLN"}, {"username", "oracle"}, {"note", "a b; $(id)"}};
        in.ou = "kdrbk";
        in.op = kPassword;
        in.csh = csh;
        return buildCloneEnv(in);
    }
};

}  // namespace

TEST_F(AppMountRig, OwnerCloneRunsInTheLoginShellWithThePasswordInItsEnvironmentOnly)
{
    ::setenv("KDR_AGENT_ONLY", "leak", 1);
    // Captured from debug level up, because the check at the end has to cover the detailed lines
    // about the command as well.
    unix_test::LogCapture log(KELDORA_DEBUG);
    const CloneEnv env = environment();
    // The command text is the environment prefix, the script path and the arguments; the secrets
    // travel separately as the third argument of runAsOwner. The mount point contains a space and
    // must still arrive as one word, and the empty strings at the end of the list add no words:
    // the script sees just SID, home and mount.
    const std::string cmd = env.cmd + cloneScriptPath(false, false) +
                            cloneArguments({"CLN", "/u01/app/oracle/product/19c", "/kdr/mnt/Staging 1", false, "", "",
                                            false, ""});
    ASSERT_EQ(0, runAsOwner(cmd, "oracle", env.secrets));
    ::unsetenv("KDR_AGENT_ONLY");
    // Looked up by the name the recorder was given, not by the script's full path.
    const auto runs = journal("oracleclone/OracleAppMount.sh");
    ASSERT_EQ(1u, runs.size());
    const std::string& r = runs[0];
    EXPECT_TRUE(argvIs(r, {"/kdr/kdr_scripts/oracleclone/OracleAppMount.sh", "CLN", "/u01/app/oracle/product/19c",
                           "/kdr/mnt/Staging 1"}))
        << r;
    // 54321 is the oracle user's uid on the simulated host, so the agent's root identity was
    // dropped before the script started.
    EXPECT_NE(std::string::npos, r.find("\"uid\":54321")) << r;
    EXPECT_TRUE(has(r, "opass", kPassword)) << r;
    // HOME, USER, LOGNAME and SHELL describe the owner's login, while the other entries come from
    // buildCloneEnv. Of these, isrestore is not among the inputs, so the builder adds it itself.
    for (const auto& kv : std::map<std::string, std::string>{{"HOME", "/u01/home/oracle"}, {"USER", "oracle"},
                                                             {"LOGNAME", "oracle"}, {"SHELL", "/bin/sh"},
                                                             {"ouser", "kdrbk"}, {"note", "a b; $(id)"},
                                                             {"isrestore", "false"}, {"databasesid", "CLN"}})
        EXPECT_TRUE(has(r, kv.first, kv.second)) << kv.first << " in " << r;
    // The variable was set in the agent's process while the clone ran, so its absence shows that
    // the clone does not inherit the agent's environment.
    EXPECT_EQ(std::string::npos, r.find("KDR_AGENT_ONLY")) << r;
    // The run supplies one line of input, so a script that reads an answer gets Y.
    EXPECT_TRUE(has(r, "stdin", "Y\n")) << r;
    // The login shell is the clone's parent: its command line holds no password.
    EXPECT_NE(std::string::npos, r.find("\"caller_argv\":[\"-sh\",\"-c\"")) << r;
    // The search starts at caller_argv because the record as a whole does contain the password, in
    // the opass entry required above.
    EXPECT_EQ(std::string::npos, r.substr(r.find("\"caller_argv\"")).find("pa ss")) << r;
    EXPECT_FALSE(log.has("pa ss")) << log.text();
}

// Covers the other runner with the ASM variant of the script, then the ownership script. Both go
// through runAsRoot, but the second is given an empty set of secrets, since changing ownership
// needs no database login.
TEST_F(AppMountRig, RootRunsGetTheSecretsAndTheBourneText)
{
    CloneEnv env = environment();
    // Changes env in place, so it has to come before env.cmd and env.secrets are used. The useasm
    // entry checked below is not among the inputs of environment().
    appendAsmEntries(env, "", "", "");
    // Here the empty fifth value must be kept: the script receives an empty word between DATA and
    // the timestamp. Its arguments are positional, so dropping that word would move the timestamp
    // and the address one place forward.
    const std::string cmd = env.cmd + cloneScriptPath(true, true) +
                            cloneArguments({"CLN", "/h", "DATA", true, "", "20231115034320", true, "10.0.0.5"});
    ASSERT_EQ(0, runAsRoot(cmd, env.secrets));
    const auto runs = journal("asmclone/OracleAppMount_tstamp.sh");
    ASSERT_EQ(1u, runs.size());
    EXPECT_TRUE(argvIs(runs[0], {"/kdr/kdr_scripts/asmclone/OracleAppMount_tstamp.sh", "CLN", "/h", "DATA", "",
                                 "20231115034320", "10.0.0.5"}))
        << runs[0];
    EXPECT_NE(std::string::npos, runs[0].find("\"uid\":0")) << runs[0];
    EXPECT_TRUE(has(runs[0], "opass", kPassword) && has(runs[0], "useasm", "true")) << runs[0];

    // One call covers all mount points: the owner comes first and each path follows as a separate
    // word.
    ASSERT_EQ(0, runAsRoot(chownerpermCommand("oracle", {"/kdr/mnt/Staging_1", "/kdr/mnt/Staging_1_2"}), {}));
    const auto owns = journal("oracleclone/chownerperm.sh");
    ASSERT_EQ(1u, owns.size());
    EXPECT_TRUE(argvIs(owns[0], {"/kdr/kdr_scripts/oracleclone/chownerperm.sh", "oracle", "/kdr/mnt/Staging_1",
                                 "/kdr/mnt/Staging_1_2"}))
        << owns[0];
}

// Follows the error text of a failed clone from the folder's preparation, through the file the
// clone writes as the owner, to the agent that reads and removes it.
TEST_F(AppMountRig, FailedOwnerCloneLeavesItsErrorTextInTheSharedFolder)
{
    // Preparation has to come first, because the clone runs as oracle and needs write access to a
    // folder that belongs to root.
    ASSERT_EQ(0, prepareCloneFolder(kFolder, "oracle"));
    struct stat st;
    ASSERT_EQ(0, ::stat(kFolder.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(54321u, st.st_gid);
    // The group may create files here, and the sticky bit lets a file be removed or renamed only
    // by its owner, the folder's owner or root. The mask 07777 strips the file type from st_mode
    // but keeps the sticky bit in the comparison.
    EXPECT_EQ(01775u, st.st_mode & 07777);
    // Replaces the plain recorder from SetUp with one that exits 1 and leaves the two-line text
    // that getErrorMsg returns below.
    rig::recorder(kFolder + "/OracleAppMount.sh", "oracleclone/OracleAppMount.sh", 1, "", "boom\nline2\n", true);
    const CloneEnv env = environment();
    // The script's exit status 1 is not passed through: the runner reports the failure as -1.
    EXPECT_EQ(-1, runAsOwner(env.cmd + cloneScriptPath(false, false) + cloneArguments({"CLN", "/h", "/db", false, "", "", false, ""}), "oracle",
                             env.secrets));
    // The file's owner has to be checked before getErrorMsg is called, since that call removes the
    // file. lstat looks at the entry itself and would not follow a symbolic link.
    ASSERT_EQ(0, ::lstat((kFolder + "/CLN_errMsg").c_str(), &st));
    EXPECT_EQ(54321u, st.st_uid) << "written by the owner's clone";
    EXPECT_EQ("boom\nline2\n", getErrorMsg(kFolder, "CLN", kPassword));
    // Reading the message also consumed it, so a later clone of the same SID does not find an old
    // error.
    EXPECT_NE(0, ::lstat((kFolder + "/CLN_errMsg").c_str(), &st));
    // Opened only now, so the lines checked below come from the dump and not from the clone run.
    unix_test::LogCapture log;
    dumpAppAwareMountMsg(kFolder, "CLN", kPassword);
    EXPECT_TRUE(log.has("recovered CLN") && log.has("opened CLN") && log.has("renamed to CLN")) << log.text();
}

namespace {

// The service with its restored mount points given; everything else is the real code.
class RigService : public OracleRestoreService {
public:
    // The using declaration that follows makes applications_ public, so a test can add its source
    // databases directly.
    RigService() : OracleRestoreService(nullptr, nullptr) {}
    using OracleRestoreService::applications_;
    // Has to be filled before the mount step runs, because the override below copies it into the
    // base's members at that point.
    std::vector<std::string> mounts;
    // Takes the place of reading volume metadata and fills both members the base class keeps: the
    // flat list and the list by application. Every mount point is filed under PROD, so a test with
    // a second database needs an override of its own.
    int gatherRestoredMountpoints() override
    {
        restoredMountpoints_ = mounts;
        restoredMountpointmaps_ = {{"PROD", mounts}};
        return 0;
    }
};

// A one-step mount of PROD's image at mount as the new database sid of home, by oracle.
void prepareMount(RigService& svc, const std::string& mount, const std::string& sid, const std::string& home)
{
    // The setters below describe a single request that both opens and ends a multi-step restore,
    // so one call of the mount step does all the work.
    svc.setSupportRestore(true);
    svc.setRestoreOptype(RestoreService::MOUNT);
    svc.setDataMovementType(OUTOFBAND);
    svc.setMultiRestore(true);
    svc.setMultiRestoreEnd(true);
    svc.setRestoreInitXml("<restore-init opname=\"mount\" policyoptions=\"quorvanetype#db\"/>");
    // The name PROD ties the request together: the entity, the provision sub-collection, the
    // instance and the mount map must all use it, or the step cannot match them.
    svc.restoreEntities().push_back(restore_test::entityOf("PROD"));
    svc.mounts = {mount};
    // Settings of one database go into own, settings of the whole job into all. The new SID
    // belongs to PROD's own set, whereas nooratabupdate stands at job level.
    NameValueCollection own, all;
    own.add("databasesid", sid);
    own.add("orahome", home);
    own.add("username", "oracle");
    own.add("standalone", "true");
    all.add("nooratabupdate", "false");
    all.addSubCollection("PROD", own);
    svc.setProvisionOptions(all);
    // This instance carries the login that the clone script later receives as ouser and opass.
    svc.applications_.push_back(std::make_shared<OracleInstance>("PROD", "kdrbk", kPassword));
}

}  // namespace

// The whole mount step with the built-in host actions: the stand-in clone runs as the
// owner with the request's login, chownerperm.sh and updateTNSNames.sh as root, and a
// failing clone's text reaches the job and the clean-up rolls the clone back.
TEST_F(AppMountRig, MountStepClonesWithTheRealRunners)
{
    const std::string home = "/u01/app/oracle/product/19m";
    // Without this wrapper a failed chown would end only the helper, and the test would go on with
    // a TNS folder of the wrong owner.
    ASSERT_NO_FATAL_FAILURE(addOwnedHome(home));
    std::filesystem::create_directories("/kdr/mnt/Staging_1");
    std::filesystem::create_directories("/kdr/touch");
    CurrentJobName::get()->setJobName("job_42");
    // The loop value is also the clone script's exit status: the first pass succeeds with 0, the
    // second fails with 1.
    for (int clone : {0, 1}) {
        // Each pass expects single runs, so the first pass's entries must not be counted in the
        // second.
        ctl("journal reset");
        ctl("fault clear");
        rig::recorder(kFolder + "/OracleAppMount.sh", "oracleclone/OracleAppMount.sh", clone, "",
                      clone != 0 ? "boom\nline2\n" : "");
        // A new service for each pass keeps the error text and clean-up state of one from reaching
        // the other.
        RigService svc;
        prepareMount(svc, "/kdr/mnt/Staging_1", "CLN", home);
        RestoreService::AppMappings mappings;
        unix_test::LogCapture log(KELDORA_DEBUG);
        const int rc = svc.mountMappedApplications_Impl(std::make_shared<ExecutionResult>(), {}, mappings, false);
        const auto clones = journal("oracleclone/OracleAppMount.sh");
        // Has to be an ASSERT, because the next lines index the first element.
        ASSERT_EQ(1u, clones.size()) << clone << log.text();
        EXPECT_TRUE(argvIs(clones[0], {"/kdr/kdr_scripts/oracleclone/OracleAppMount.sh", "CLN", home,
                                       "/kdr/mnt/Staging_1"}))
            << clones[0];
        EXPECT_NE(std::string::npos, clones[0].find("\"uid\":54321")) << clones[0];
        EXPECT_TRUE(has(clones[0], "opass", kPassword) && has(clones[0], "ouser", "kdrbk")) << clones[0];
        // Expected in both passes: the mount point is handed to oracle even when the clone then
        // fails.
        const auto owns = journal("oracleclone/chownerperm.sh");
        ASSERT_EQ(1u, owns.size());
        EXPECT_TRUE(argvIs(owns[0], {"/kdr/kdr_scripts/oracleclone/chownerperm.sh", "oracle", "/kdr/mnt/Staging_1"}));
        EXPECT_NE(std::string::npos, owns[0].find("\"uid\":0"));
        const auto tns = journal("oracleclone/updateTNSNames.sh");
        EXPECT_FALSE(log.has("pa ss")) << log.text();
        if (clone == 0) {
            EXPECT_EQ(0, rc);
            ASSERT_EQ(1u, tns.size());
            EXPECT_NE(std::string::npos, tns[0].find("\"uid\":0"));
            // Accepts two forms: the script called with exactly SID and home, or with at least one
            // more argument after the home.
            EXPECT_TRUE(argvIs(tns[0], {"/kdr/kdr_scripts/oracleclone/updateTNSNames.sh", "CLN", home}) ||
                        tns[0].find("\"CLN\",\"" + home + "\",\"") != std::string::npos)
                << tns[0];
            ASSERT_EQ(1u, mappings.size());
            // The returned mapping is keyed by the new database, so its name is the clone's SID
            // and not PROD.
            EXPECT_EQ("CLN", mappings.begin()->first->getName());
        } else {
            // The clone's exit status 1 becomes 5241 for the job. The TNS update comes after a
            // successful clone, so it must not have run, and the clone's own words are kept as the
            // error text.
            EXPECT_EQ(5241, rc);
            EXPECT_TRUE(tns.empty());
            EXPECT_EQ("boom\nline2\n", svc.getErrorMsg());
            const auto rewinds = journal("asmclone/OracleASMDBRewind.sh");
            ASSERT_EQ(1u, rewinds.size()) << "the clean-up rolls the clone back";
            // The rewind gets the new SID, the home and the owner, which identify the clone and
            // not its source.
            EXPECT_TRUE(argvIs(rewinds[0], {"/kdr/kdr_scripts/asmclone/OracleASMDBRewind.sh", "CLN", home, "oracle"}))
                << rewinds[0];
            EXPECT_TRUE(mappings.empty());
        }
    }
    // The job name is held by a process-wide object, so it is cleared to keep it from reaching the
    // next test.
    CurrentJobName::get()->setJobName("");
}

// A failed mount is rolled back once: the job's clean-up state after it rewinds nothing
// again, so a clone of the same SID that another job made meanwhile stays.
TEST_F(AppMountRig, FailedMountsCleanupStateLeavesALaterCloneOfItsSid)
{
    const std::string home = "/u01/app/oracle/product/19m";
    ASSERT_NO_FATAL_FAILURE(addOwnedHome(home));
    std::filesystem::create_directories("/kdr/mnt/Staging_1");
    std::filesystem::create_directories("/kdr/mnt/Staging_2");
    std::filesystem::create_directories("/kdr/touch");
    RestoreService::AppMappings mappings;

    CurrentJobName::get()->setJobName("job_51");
    rig::recorder(kFolder + "/OracleAppMount.sh", "oracleclone/OracleAppMount.sh", 1, "", "boom\n");
    // This object is kept until the end of the test, because its memory of the failed and already
    // rolled back mount is what the last step relies on.
    RigService first;
    prepareMount(first, "/kdr/mnt/Staging_1", "CLN", home);
    EXPECT_EQ(5241, first.mountMappedApplications_Impl(std::make_shared<ExecutionResult>(), {}, mappings, false));
    // Sets the baseline. The journal is not reset afterwards, so a count that is still one at the
    // end means no further rewind took place.
    ASSERT_EQ(1u, journal("asmclone/OracleASMDBRewind.sh").size()) << "rolled back at the failure";

    // Another job clones CLN from its own image.
    CurrentJobName::get()->setJobName("job_52");
    // The same script path now succeeds, so the second job gets a clone with the SID that the
    // first one failed to create.
    rig::recorder(kFolder + "/OracleAppMount.sh", "oracleclone/OracleAppMount.sh", 0, "", "");
    RigService second;
    prepareMount(second, "/kdr/mnt/Staging_2", "CLN", home);
    EXPECT_EQ(0, second.mountMappedApplications_Impl(std::make_shared<ExecutionResult>(), {}, mappings, false));

    // The first job's clean-up state.
    CurrentJobName::get()->setJobName("job_51");
    // Succeeds although there is nothing left to undo; the first job's rollback was finished when
    // its mount failed.
    EXPECT_EQ(0, first.unmountMappedApplications_Impl(std::make_shared<ExecutionResult>()));
    EXPECT_EQ(1u, journal("asmclone/OracleASMDBRewind.sh").size()) << "the second job's CLN is not rewound";
    CurrentJobName::get()->setJobName("");
}

// A switch request on a database image: the read-only catalogues of the job go to the
// disk group's touch folder, the switch runs the installed restore script, and the log
// counts as replayed whatever it returns; a failing script gives 5712 with its output as
// the error text.
TEST_F(AppMountRig, SwitchOfADatabaseImageRunsTheAsmSwitch)
{
    const std::string home = "/u01/app/oracle/product/19s";
    const std::string grid = "/u01/app/19.0.0/grid";
    ctl("home add " + home + " --owner oracle --version 19.3.0.0.0");
    ctl("home add " + grid + " --owner grid --version 19.3.0.0.0 --grid");
    // Appended, so entries already in oratab stay. The line connects the ASM instance with the
    // grid home registered above.
    std::ofstream("/etc/oratab", std::ios::app) << "+ASM1:" << grid << ":N\n";
    const std::string scripts = "/kdr/kdr_scripts/asmrestore/";
    std::filesystem::create_directories(scripts);

    std::filesystem::create_directories("/kdr/touch/STG");
    std::ofstream("/kdr/touch/grid.keeper") << "grid\n";
    std::filesystem::create_directories("/kdr/tmpdata/job_77");
    // The job's name is part of this path, so it must match the one set below. The catalogue loses
    // its _L suffix when it is copied to the disk group's folder.
    std::ofstream("/kdr/tmpdata/job_77/ORCL_datafiles_readonly_catalog.conf_L") << "ro\n";
    CurrentJobName::get()->setJobName("job_77");
    // The value is the restore script's exit status: 0 leads to a result of 0, and 3 to 5712.
    for (int exit : {0, 3}) {
        ctl("journal reset");
        ctl("fault clear");
        rig::recorder(scripts + "ASMOracleRestore.sh", "ASMOracleRestore.sh", exit,
                      exit != 0 ? "ORA-01110: switch failed" : "");
        RigService svc;
        svc.setSupportRestore(true);
        svc.setRestoreOptype(RestoreService::MOUNT);
        // Turns the mount request into a switch; the operation type itself stays MOUNT.
        svc.setSwitch(true);
        // No provision options are set here: the SID, home and owner come from the application
        // element, and the disk group from the volgroupname option. That name is given in lower
        // case, while the touch folder is STG, so it is upper-cased on the way.
        svc.setRestoreInitXml("<restore-init policyoptions=\"quorvanetype#db\"><hostObjectMetadata><backupHost>"
                              "<applicationsAndVolumesets><applications><application name=\"ORCL\" "
                              "ORACLE_HOME=\"" + home + "\" oracleuser=\"oracle\"/></applications>"
                              "</applicationsAndVolumesets></backupHost></hostObjectMetadata><restore-options>"
                              "<restore-option name=\"volgroupname\" value=\"stg\"/></restore-options></restore-init>");
        RestoreService::AppMappings mappings;
        const int rc = svc.mountMappedApplications_Impl(std::make_shared<ExecutionResult>(), {}, mappings, false);
        EXPECT_EQ(exit == 0 ? 0 : 5712, rc);
        // The script's words reach the job's error text.
        EXPECT_EQ(exit != 0, svc.getErrorMsg().find("ORA-01110: switch failed") != std::string::npos)
            << svc.getErrorMsg();
        EXPECT_TRUE(svc.hasLogReplayed());
        EXPECT_EQ(1u, journal("ASMOracleRestore.sh").size());
        EXPECT_EQ("ro\n", rig::slurp("/kdr/touch/STG/ORCL_datafiles_readonly_catalog.conf"));
        // A switch brings up no new database, so there is no mapping to return in either case.
        EXPECT_TRUE(mappings.empty());
    }
    CurrentJobName::get()->setJobName("");
}

// The mount step of an ASM image with the installed scripts: the clone runs as root from
// the staging group's copies and comes up under the new SID, the marker names the group,
// and oratab and the TNS file name the clone.
TEST_F(AppMountRig, AsmMountStepClonesWithTheInstalledScripts)
{
    // Checked before use because building a std::string from a null pointer is undefined.
    const char* source = std::getenv("KDR_ORACLE_SCRIPTS");
    ASSERT_NE(nullptr, source);
    // SetUp has already put recorders at these paths, so copy_file would fail without
    // overwrite_existing. Scripts not listed here, such as chownerperm.sh, remain recorders, and
    // the next test's SetUp replaces the copies again.
    for (const char* script : {"asmclone/OracleAppMount.sh", "oracleclone/updateTNSNames.sh"})
        std::filesystem::copy_file(std::string(source) + "/" + script, std::string("/kdr/kdr_scripts/") + script,
                                   std::filesystem::copy_options::overwrite_existing);
    const std::string home = "/u01/app/oracle/product/19a";
    const std::string grid = "/u01/app/19.0.0/grida";
    ctl("home add " + home + " --owner oracle --version 19.3.0.0.0");
    ctl("home add " + grid + " --owner grid --version 19.3.0.0.0 --grid");
    std::ofstream("/etc/oratab", std::ios::app) << "+ASM1:" << grid << ":N\n";
    // The disk string must match the file created next, since the ordinary file /srv/asmd1 serves
    // as the group's only disk.
    ctl("asm add --home " + grid + " --diskstring '/srv/asmd*'");
    std::filesystem::create_directories("/srv");
    std::ofstream("/srv/asmd1") << "disk";
    ctl("dg add STG --disk /srv/asmd1=STG_0000");
    // The simulated host keeps the group's files in this folder, so group + "/datafile/x" is what
    // the database knows as "+STG/datafile/x".
    const std::string group = "/var/lib/oraclesim/asm/STG";
    std::filesystem::create_directories(group + "/datafile");
    std::filesystem::create_directories(group + "/archivelog");
    std::ofstream(group + "/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01") << "copy\n";
    std::ofstream(group + "/archivelog/1_5_77.arc") << "log\n";
    // Runs after the files are written so that -R reaches them too. They belong to grid, and the
    // group write permission opens them to other members of oinstall.
    ASSERT_EQ(0, rig::sh("chown -R grid:oinstall " + group + " && chmod -R g+w " + group).exit);
    std::filesystem::create_directories("/kdr/touch/STG");
    // Follows the pattern of the saved parameter file, with the disk group as the folder and the
    // source SID as the prefix: /kdr/touch/STG/PROD__backup.ora.
    std::ofstream("/kdr/touch/STG/PROD__backup.ora") << "*.db_name='PROD'\n*.db_block_size=8192\n";
    // The trace still names files in +DATA. The checks below expect the datafile and control file
    // in +STG, so the clone must not open the source's paths.
    std::ofstream("/kdr/touch/STG/PROD_controlfile.trace")
        << "CREATE CONTROLFILE REUSE DATABASE \"PROD\" NORESETLOGS ARCHIVELOG\nLOGFILE\n"
           "  GROUP 1 '+DATA/PROD/redo01.log'  SIZE 50M BLOCKSIZE 512\nDATAFILE\n  '+DATA/PROD/system01.dbf'\n"
           "CHARACTER SET AL32UTF8\n;\n";
    std::filesystem::create_directories(home + "/network/admin");
    std::ofstream(home + "/network/admin/tnsnames.ora") << "\n";
    // The home's TNS folder and file are its owner's, as an install leaves them.
    ASSERT_EQ(0, rig::sh("chown -R oracle:oinstall " + home + "/network").exit);
    CurrentJobName::get()->setJobName("job_51");
    RigService svc;
    // For ASM the mount point is the bare disk group name, without a plus sign. prepareMount does
    // not choose ASM, so setUseASM has to follow before the step runs.
    prepareMount(svc, "STG", "CLA", home);
    svc.setUseASM(true);
    RestoreService::AppMappings mappings;
    unix_test::LogCapture log(KELDORA_DEBUG);
    EXPECT_EQ(0, svc.mountMappedApplications_Impl(std::make_shared<ExecutionResult>(), {}, mappings, false))
        << svc.getErrorMsg();
    // Asks the simulated host for its own view of the database, so the checks do not depend on
    // what the scripts report.
    const std::string model = rig::sh("oraclesim ctl show db CLA").out;
    EXPECT_NE(std::string::npos, model.find("\"mode\":\"open\"")) << model << log.text();
    EXPECT_NE(std::string::npos, model.find("\"datafiles\":[\"+STG/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01\"]"))
        << model;
    EXPECT_NE(std::string::npos, model.find("\"controlfiles\":[\"+STG/CLA/control01.ctl\"]")) << model;
    // The marker holds the group name alone; a trailing newline would make this comparison fail.
    EXPECT_EQ("STG", rig::slurp("/kdr/touch/CLA.asmappmount"));
    EXPECT_NE(std::string::npos, rig::slurp("/etc/oratab").find("CLA:" + home + ":N"));
    EXPECT_NE(std::string::npos, rig::slurp(home + "/network/admin/tnsnames.ora").find("CLA ="));
    // The clone recovers with RMAN, which ends at the last log it has (RMAN-06054) and opens.
    EXPECT_TRUE(log.has("starting media recovery") && log.has("File Name: +STG/archivelog/1_5_77.arc"))
        << "the clone's RMAN log reaches the agent's: " << log.text();
    EXPECT_FALSE(log.has("pa ss"));
    CurrentJobName::get()->setJobName("");
}

namespace {

// Two databases of one image, each with its own SID; their mount points are their own.
class TwoDatabaseService : public RigService {
public:
    // Overrides RigService's version and does not read mounts, so the path given to prepareMount
    // has no effect on this class. Each database gets one mount point, and the flat list holds
    // both.
    int gatherRestoredMountpoints() override
    {
        restoredMountpoints_ = {"/kdr/mnt/Staging_1", "/kdr/mnt/Staging_2"};
        restoredMountpointmaps_ = {{"PROD", {"/kdr/mnt/Staging_1"}}, {"PROD2", {"/kdr/mnt/Staging_2"}}};
        return 0;
    }
};

}  // namespace

// The second database's clone fails after the first one's came up, was named in oratab and
// in the TNS file of its own TNS folder: taking the first back removes those names too, with
// the installed rewind and oratab scripts.
TEST_F(AppMountRig, FailedMountTakesAnEarlierCloneOutOfOratabAndItsTnsFolder)
{
    const char* source = std::getenv("KDR_ORACLE_SCRIPTS");
    ASSERT_NE(nullptr, source);
    // The scripts that add and remove names are the installed ones, because their effect on real
    // files is what is tested. The clone script is written by hand below, so that it can fail for
    // one SID only.
    for (const char* script : {"oracleclone/updateTNSNames.sh", "asmclone/OracleASMDBRewind.sh",
                               "oracleclone/cleanupOratab.sh"})
        std::filesystem::copy_file(std::string(source) + "/" + script, std::string("/kdr/kdr_scripts/") + script,
                                   std::filesystem::copy_options::overwrite_existing);
    // The clone: CLN1 leaves its record as the real one does; CLN2 fails.
    {
        // The enclosing block closes the stream, so the full text is on disk before the script is
        // run. For CLN2 it leaves an error file and exits 1; for CLN1 it writes a record of SID,
        // home, owner and mount.
        std::ofstream clone(kFolder + "/OracleAppMount.sh", std::ios::trunc);
        clone << "#!/bin/sh\n"
                 "if [ \"$1\" = CLN2 ]; then echo 'boom' > " << kFolder << "/CLN2_errMsg; exit 1; fi\n"
                 "umask 022\n"
                 "printf 'sid=%s\\nhome=%s\\nowner=oracle\\nmount=%s\\n' \"$1\" \"$2\" \"$3\" > " << kFolder
              << "/\"$1\".clone\n";
    }
    ::chmod((kFolder + "/OracleAppMount.sh").c_str(), 0755);
    const std::string home = "/u01/app/oracle/product/19t";
    ASSERT_NO_FATAL_FAILURE(addOwnedHome(home));
    const std::string tns = "/u01/tns19t";
    // An entry that was there before the job. It must survive when the clone's entry is removed
    // from the same file.
    const std::string prod = "PROD = (DESCRIPTION = (ADDRESS = (HOST = 127.0.0.1)))\n";
    std::filesystem::create_directories(tns);
    for (const std::string& dir : {tns, home + "/network/admin"})
        std::ofstream(dir + "/tnsnames.ora", std::ios::trunc) << prod;
    ASSERT_EQ(0, rig::sh("chown -R oracle:oinstall " + tns + " " + home + "/network").exit);
    // Taken before any clone runs; the oratab left after the rollback has to equal this text
    // exactly.
    const std::string oratab = rig::slurp("/etc/oratab");
    std::filesystem::create_directories("/kdr/mnt/Staging_1");
    std::filesystem::create_directories("/kdr/mnt/Staging_2");
    std::filesystem::create_directories("/kdr/touch");
    CurrentJobName::get()->setJobName("job_53");

    // The first pass uses the home's network/admin folder, the second a folder named by
    // tnsadmindir. The removal has to find the same file the entry was added to.
    for (const bool ownTns : {false, true}) {
        SCOPED_TRACE(ownTns ? "TNS folder of its own" : "the home's TNS folder");
        const std::string tnsFile = (ownTns ? tns : home + "/network/admin") + "/tnsnames.ora";
        TwoDatabaseService svc;
        // Prepares PROD alone. The lines after it add PROD2's entity and instance and then replace
        // the provision options with a set that covers both databases.
        prepareMount(svc, "/kdr/mnt/Staging_1", "CLN1", home);
        svc.restoreEntities().push_back(restore_test::entityOf("PROD2"));
        svc.applications_.push_back(std::make_shared<OracleInstance>("PROD2", "kdrbk", kPassword));
        NameValueCollection all;
        all.add("nooratabupdate", "false");
        for (const auto& db : {std::make_pair("PROD", "CLN1"), std::make_pair("PROD2", "CLN2")}) {
            NameValueCollection own;
            own.add("databasesid", db.second);
            own.add("orahome", home);
            own.add("username", "oracle");
            own.add("standalone", "true");
            if (ownTns)
                own.add("tnsadmindir", tns);
            all.addSubCollection(db.first, own);
        }
        svc.setProvisionOptions(all);
        RestoreService::AppMappings mappings;
        unix_test::LogCapture log(KELDORA_DEBUG);
        EXPECT_EQ(5241, svc.mountMappedApplications_Impl(std::make_shared<ExecutionResult>(), {}, mappings, false));
        EXPECT_EQ("boom\n", svc.getErrorMsg());
        // Proves that the entry really was added. Without it, the later check that CLN1 is absent
        // would also pass if the first clone had never been named.
        EXPECT_NE(std::string::npos, log.text().find("TNS entry CLN1 added to " + tnsFile)) << log.text();
        // The first clone's record is gone, so it was rolled back although its own clone had
        // succeeded.
        EXPECT_FALSE(std::filesystem::exists(kFolder + "/CLN1.clone")) << log.text();
        EXPECT_EQ(oratab, rig::slurp("/etc/oratab")) << "no oratab entry of a clone that is gone";
        EXPECT_EQ(std::string::npos, rig::slurp(tnsFile).find("CLN1")) << rig::slurp(tnsFile);
        EXPECT_NE(std::string::npos, rig::slurp(tnsFile).find("PROD = ")) << rig::slurp(tnsFile);
        // What is left for the next case is no clone's.
        std::ofstream("/etc/oratab", std::ios::trunc) << oratab;
        for (const std::string& dir : {tns, home + "/network/admin"})
            std::ofstream(dir + "/tnsnames.ora", std::ios::trunc) << prod;
    }
    CurrentJobName::get()->setJobName("");
}
