// The restore request, its predicates, the state walk of each operation, the metadata
// conversions and the readings of the "restore-prepare" command.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "framework/src/volumes/RestoreStagingVolume.h"
#include "framework/src/volumes/VolumeMetadataMaps.h"
#include "zerizoze/agent/src/restore/RestoreController.h"
#include "zerizoze/agent/src/restore/RestoreMountStates.h"
#include "zerizoze/agent/src/restore/RestoreStates.h"

namespace {

typedef RestoreService RS;
typedef RestoreController RC;

// Every test runs with the temporary-data folder in a private folder.
class RestoreTables : public ::testing::Test {
 protected:
  // Points the temporary-data folder of the shared AgentDirs object at a fresh private folder, so
  // files that one test saves can't be found by the next. The old path is kept for TearDown to put
  // back.
  void SetUp() override {
    // mkdtemp writes the unique name over the six X characters in place, so this must be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/restore_tables_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
    AgentDirs& d = KeldoraSingleton<AgentDirs>::ref();
    // Must be read before the new path is set. AgentDirs is one object for the whole process, and
    // without the old value later tests would keep pointing at a folder that TearDown has deleted.
    saved_ = d.tmpDataDir();
    d.setTmpDataDir(dir_ + "/tmpdata");
  }
  void TearDown() override {
    KeldoraSingleton<AgentDirs>::ref().setTmpDataDir(saved_);
    // The single quotes keep the path one shell word. The path is the fixed template plus the
    // characters mkdtemp puts in, none of which is a quote.
    const std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(0, ::system(cmd.c_str()));
  }
  std::string dir_, saved_;
};

// Cuts off an XML declaration, so that a serialized document can be placed inside another one,
// where a declaration is not allowed. "<?xml version="1.0"?><a/>" becomes "<a/>": the search stops
// at "?>" and the 2 skips those two characters. Text without "?>" comes back whole.
std::string body(const std::string& xml) {
  const size_t at = xml.find("?>");
  return at == std::string::npos ? xml : xml.substr(at + 2);
}

// The locations flag changes the outcome for "restore" alone in this table: false gives RESTORE,
// true turns the same name into MOUNT, while "scrub-unmount" stays UNMOUNT with the flag set.
// Names must match in case, so "Mount" is as unknown as the empty name.
TEST(RestoreOperation, FromOpname) {
  struct Case {
    const char* opname;
    bool locations;
    RS::RESTORE_OPTYPE op;
  } cases[] = {{"mount", false, RS::MOUNT},           {"scrub-mount", false, RS::MOUNT},
               {"testfailover", false, RS::MOUNT},    {"unmount", false, RS::UNMOUNT},
               {"scrub-unmount", true, RS::UNMOUNT},  {"deletetest", false, RS::UNMOUNT},
               {"restore", false, RS::RESTORE},       {"restore", true, RS::MOUNT},
               {"restore-file", false, RS::FILEBROWSE}, {"recoverfiles", false, RS::CATALOGRESTORE},
               {"Mount", false, RS::UNKNOWNCMD},      {"", false, RS::UNKNOWNCMD}};
  for (const Case& c : cases)
    EXPECT_EQ(c.op, restoreOperationFor(c.opname, c.locations)) << c.opname << " " << c.locations;
}

// The first part checks which migration predicates a request turns on, the second the remaining
// fields of one large request. A predicate needs both the right operation and the right
// migrateType: "clone" is a clone mount with opname "mount" and a clone migrate with "unmount".
// With migrateCancel="yes" all of them are false, and "restore3step" doesn't count as isMigrate.
TEST_F(RestoreTables, RequestFieldsAndPredicates) {
  struct Case {
    std::string attrs, children;
    RS::RESTORE_OPTYPE op;
    // Expected answers in the order of the checks below: isRestoreMount, isRestoreMount3step,
    // isCloneMount, isRestoreMigrate, isCloneMigrate, isMigrate. Keep the two orders the same, as
    // the rows are bare lists of booleans and a swap would still compile.
    bool restoreMount, restoreMount3, cloneMount, restoreMigrate, cloneMigrate, migrate;
  } cases[] = {
      {"opname=\"mount\" migrateType=\"restore\"", "", RS::MOUNT, true, false, false, false, false, true},
      {"opname=\"mount\" migrateType=\"restore3step\"", "", RS::MOUNT, false, true, false, false, false, false},
      {"opname=\"mount\" migrateType=\"clone\"", "", RS::MOUNT, false, false, true, false, false, true},
      {"opname=\"unmount\" migrateType=\"restore\"", "", RS::UNMOUNT, false, false, false, true, false, true},
      {"opname=\"unmount\" migrateType=\"clone\"", "", RS::UNMOUNT, false, false, false, false, true, true},
      {"opname=\"mount\" migrateType=\"restore\" migrateCancel=\"yes\"", "", RS::MOUNT, false, false, false, false,
       false, false},
      {"opname=\"restore\" migrateType=\"restore\"", "", RS::RESTORE, false, false, false, false, false, false},
      {"opname=\"restore\"", "<restore-locations usesourcelocation=\"true\"/>", RS::MOUNT, false, false, false, false,
       false, false},
  };
  for (const Case& c : cases) {
    // A new controller for each row, so that no field of the previous request can leak into the
    // next result.
    RC rc(nullptr);
    ASSERT_EQ(0, rc.processInput("<restore-init jobname=\"R1\" " + c.attrs + ">" + c.children + "</restore-init>"))
        << c.attrs;
    EXPECT_EQ(c.op, rc.getRestoreOperation()) << c.attrs;
    EXPECT_EQ(c.restoreMount, rc.isRestoreMount()) << c.attrs;
    EXPECT_EQ(c.restoreMount3, rc.isRestoreMount3step()) << c.attrs;
    EXPECT_EQ(c.cloneMount, rc.isCloneMount()) << c.attrs;
    EXPECT_EQ(c.restoreMigrate, rc.isRestoreMigrate()) << c.attrs;
    EXPECT_EQ(c.cloneMigrate, rc.isCloneMigrate()) << c.attrs;
    EXPECT_EQ(c.migrate, rc.isMigrate()) << c.attrs;
  }

  RC rc(nullptr);
  // One request that sets many fields at once. It carries the multi-restore flag under both
  // spellings, so this test passes whichever of the two is read. The value "True" with a capital
  // letter is expected to leave isAppAware false, although "true" and "yes" switch on other flags.
  ASSERT_EQ(0, rc.processInput(
                   "<restore-init jobname=\"R1\" opname=\"mount\" mulitRestore=\"yes\" multiRestore=\"true\" "
                   "appaware=\"True\" remount=\"no\" backupname=\"IMG1\" policyoptions=\"quorvanetype#log\">"
                   "<applications><app><vol backedupmountpoint=\"/a\"/><vol backedupmountpoint=\"/b\"/></app>"
                   "<app><vol backedupmountpoint=\"/c\"/></app></applications>"
                   "<logmountmap><applications><app><vol n=\"1\"/></app></applications></logmountmap>"
                   "<logmountmap><applications><app><vol n=\"2\"/></app></applications></logmountmap>"
                   "<reprovision/></restore-init>"));
  EXPECT_TRUE(rc.isMultiRestore());
  EXPECT_FALSE(rc.isAppAware());
  EXPECT_EQ("mount", rc.getMultiRestoreOpName());
  // The job state is the name of the request's root element.
  EXPECT_EQ("restore-init", rc.getCurrJobState());
  // Maps are counted by app element and not by vol: the request has three vol elements in two app
  // elements, which gives 2.
  EXPECT_EQ(2u, rc.getVolumeMaps().size());
  // Two logmountmap elements with one app each also give 2, so the maps of a repeated element are
  // collected and the second doesn't replace the first.
  EXPECT_EQ(2u, rc.getLogVolumeMaps().size());
  // The empty reprovision element has no attributes, so its presence is enough to make this a
  // reprovisioning mount.
  EXPECT_TRUE(rc.isReprovisionMount());
  EXPECT_FALSE(rc.isMountReplaceRestore());
  // Follows from the policyoptions value "quorvanetype#log", which the other tests here also use
  // to make a request a log mount.
  EXPECT_TRUE(rc.isLogMount());
  EXPECT_FALSE(rc.isSaveMountXml());  // a log image is never kept for the re-mount
}

// Empty text has its own code, 5001. Text that isn't XML shares 5032 with a missing, empty or
// unusable job name. A slash and the name ".." are refused, yet dots, dashes and underscores
// inside a name are fine, as "R-1.x_2" shows.
TEST_F(RestoreTables, JobNameAndParseFailures) {
  struct Case {
    std::string text;
    int rc;
  } cases[] = {{"", 5001},
               {"<restore-init/>", 5032},
               {"<restore-init jobname=\"\"/>", 5032},
               {"<restore-init jobname=\"a/b\"/>", 5032},
               {"<restore-init jobname=\"..\"/>", 5032},
               {"not xml", 5032},
               {"<restore-init jobname=\"R-1.x_2\"/>", 0}};
  for (const Case& c : cases) {
    RC rc(nullptr);
    EXPECT_EQ(c.rc, rc.processInput(c.text)) << c.text;
  }
}

// Child elements of provisioning-options become environment variables of the scripts, except names
// that would change how the scripts themselves run: LD_PRELOAD makes the dynamic loader pull a
// library into a process, and PATH decides which program a bare command name starts.
TEST_F(RestoreTables, ProvisioningOptionsReachTheScriptsFiltered) {
  RC rc(nullptr);
  ASSERT_EQ(0, rc.processInput("<restore-init jobname=\"R1\" opname=\"mount\"><provisioning-options>"
                               "<FOO>bar</FOO><LD_PRELOAD>/tmp/x.so</LD_PRELOAD><PATH>/tmp</PATH>"
                               "</provisioning-options></restore-init>"));
  const auto env = rc.getScriptExecutor().getEnv();
  EXPECT_EQ(1u, env.count("FOO"));
  EXPECT_EQ(0u, env.count("LD_PRELOAD"));
  EXPECT_EQ(0u, env.count("PATH"));
  // The option collection is read separately from the script environment, and FOO has to be in
  // both.
  EXPECT_EQ("bar", rc.getProvisionOptions().find("FOO", ""));

  const auto vars = rc.scriptEnvironment("init");
  // at() throws when the key is missing, so a variable that isn't set fails the test here instead
  // of being compared as an empty value.
  EXPECT_EQ("mount", vars.at("KDR_JOBTYPE"));
  EXPECT_EQ("R1", vars.at("KDR_JOBNAME"));
  EXPECT_EQ("init", vars.at("KDR_PHASE"));
  EXPECT_EQ(0u, vars.count("KDR_MOUNT_POINTS"));  // a mount has them only in "post" and "final"
  EXPECT_EQ(1u, rc.scriptEnvironment("post").count("KDR_MOUNT_POINTS"));

  RC um(nullptr);
  // An unmount is the mirror image of a mount: the mount points are known in "pre" and no longer
  // given in "final".
  ASSERT_EQ(0, um.processInput("<restore-init jobname=\"R1\" opname=\"unmount\"/>"));
  EXPECT_EQ("unmount", um.scriptEnvironment("init").at("KDR_JOBTYPE"));
  EXPECT_EQ(1u, um.scriptEnvironment("pre").count("KDR_MOUNT_POINTS"));
  EXPECT_EQ(0u, um.scriptEnvironment("final").count("KDR_MOUNT_POINTS"));
}

// The saved request is looked for on disk, because the file is the effect that matters. Besides
// the operation, two attributes of a mount prevent saving: rebootRemount, which marks a replay of
// a request, and the log policy option.
TEST_F(RestoreTables, SavedRequestOnlyForAMountThatIsNoLogOrReplay) {
  struct Case {
    std::string attrs;
    bool saved;
  } cases[] = {{"opname=\"mount\"", true},
               {"opname=\"mount\" rebootRemount=\"true\"", false},
               {"opname=\"mount\" policyoptions=\"quorvanetype#log\"", false},
               {"opname=\"unmount\"", false},
               {"opname=\"restore\"", false}};
  for (const Case& c : cases) {
    const std::string text = "<restore-init jobname=\"R1\" backupname=\"IMG1\" " + c.attrs + "/>";
    // The name is the backup name plus "_restore-init". All rows share it, so it is removed before
    // each request; otherwise the file written for the first row would still be there for the rows
    // that expect none.
    const std::string file = dir_ + "/tmpdata/IMG1_restore-init";
    ::unlink(file.c_str());
    RC rc(nullptr);
    ASSERT_EQ(0, rc.processInput(text));
    EXPECT_EQ(c.saved, ::access(file.c_str(), F_OK) == 0) << c.attrs;
  }
  // A name that is not one path component is refused, and saves nothing.
  RC rc(nullptr);
  ASSERT_EQ(5189, rc.processInput("<restore-init jobname=\"R1\" backupname=\"../x\" opname=\"mount\"/>"));
  // Used as a path, "../x" would lead out of the tmpdata folder: dir_/tmpdata/../x_restore-init is
  // dir_/x_restore-init. That is the place where the file must not turn up.
  EXPECT_NE(0, ::access((dir_ + "/x_restore-init").c_str(), F_OK));
}

// Checks the sequence of states that a job passes through, without a controller or a request. The
// expected lists are compared element by element, so the order counts as well as the membership: a
// file browse visits 6 before 5.
TEST(RestoreWalk, StatesOfEachOperation) {
  typedef restore_walk::Job Job;
  // Builds a job from the inputs that the walk depends on. The three defaults describe a plain
  // job, so a row has to name just the flags in which it differs.
  auto job = [](RS::RESTORE_OPTYPE op, DATA_MOVEMENT_MODE m, bool restoreMount = false, bool locations = false,
                bool log = false) {
    Job j;
    j.op = op;
    j.mode = m;
    j.restoreMount = restoreMount;
    j.locationsValid = locations;
    j.logMount = log;
    return j;
  };
  struct Case {
    const char* what;
    Job job;
    // The rows work in pairs that differ in one input. Locations add state 11 to a mount, and a
    // log mount loses it again. A restore mount swaps 7 for 8, 9 and 10. An in-band restore leaves
    // out 7, 9 and 11 of the out-of-band list.
    std::vector<int> states;
  } cases[] = {
      {"mount", job(RS::MOUNT, INBAND), {1, 2, 3, 4, 5, 7, 12, 13, 14}},
      {"location mount", job(RS::MOUNT, INBAND, false, true), {1, 2, 3, 4, 5, 7, 11, 12, 13, 14}},
      {"location mount of a log", job(RS::MOUNT, INBAND, false, true, true), {1, 2, 3, 4, 5, 7, 12, 13, 14}},
      {"restore mount", job(RS::MOUNT, INBAND, true), {1, 2, 3, 4, 5, 8, 9, 10, 12, 13, 14}},
      {"unmount", job(RS::UNMOUNT, INBAND), {1, 2, 3, 4, 5, 11, 12, 13, 14}},
      {"out-of-band restore", job(RS::RESTORE, OUTOFBAND), {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"in-band restore", job(RS::RESTORE, INBAND), {1, 2, 3, 4, 5, 8, 10, 12, 13, 14}},
      {"file browse", job(RS::FILEBROWSE, INBAND), {1, 2, 3, 4, 6, 5, 14}},
      {"catalogue restore", job(RS::CATALOGRESTORE, INBAND), {1, 2, 3, 4, 6, 14}},
      {"unknown", job(RS::UNKNOWNCMD, INBAND), {1, 2, 3, 4, 5, 12, 13, 14}},
  };
  // The row's name is printed on failure, as the number lists alone don't show which job was
  // walked.
  for (const Case& c : cases) EXPECT_EQ(c.states, restore_walk::walk(c.job)) << c.what;
  // As the cleanup state, the mapped-volume unmount runs for any mount.
  EXPECT_FALSE(restore_walk::entered(RC::UNMOUNT_MAPPED_VOLUMES, job(RS::MOUNT, INBAND)));
  // The same job as in the line above. The third argument alone turns the answer from false to
  // true.
  EXPECT_TRUE(restore_walk::entered(RC::UNMOUNT_MAPPED_VOLUMES, job(RS::MOUNT, INBAND), true));
}

// Whether a cleanup state exists depends on different inputs for different operations. For a
// restore the data movement mode decides: OUTOFBAND has one, INBAND has none. An out-of-band mount
// has none by itself, and a mount gets one through failOnMountError even in-band. A file browse
// reports the type "restore_job", not its opname.
TEST_F(RestoreTables, CleanupStateAndJobType) {
  struct Case {
    const char* attrs;
    DATA_MOVEMENT_MODE mode;
    bool cleanup;
    const char* type;
  } cases[] = {{"opname=\"restore\"", OUTOFBAND, true, "restore"},
               {"opname=\"restore\"", INBAND, false, "restore"},
               {"opname=\"mount\"", OUTOFBAND, false, "mount"},
               {"opname=\"mount\" failOnMountError=\"yes\"", INBAND, true, "mount"},
               {"opname=\"unmount\"", INBAND, false, "unmount"},
               {"opname=\"restore-file\"", INBAND, false, "restore_job"}};
  for (const Case& c : cases) {
    RC rc(nullptr);
    ASSERT_EQ(0, rc.processInput(std::string("<restore-init jobname=\"R1\" ") + c.attrs + "/>"));
    // The mode is set by hand because it comes from the metadata that InitVolumeSets reads, and
    // that step isn't run here. It has to follow processInput and come before the question.
    rc.setDataMovementType(c.mode);
    EXPECT_EQ(c.cleanup, rc.cleanupStateExists()) << c.attrs;
    EXPECT_EQ(c.type, rc.getJobTypeString()) << c.attrs;
  }
}

// The flag works in opposite directions for the two operations: true takes the drive letter away
// from a mount but gives it to a restore. An unmount is checked with false, where it wants one.
TEST(RestoreDriveLetter, WantedUnlessLocationsDecide) {
  EXPECT_FALSE(restoreWantsDriveLetter(RS::MOUNT, true));
  EXPECT_TRUE(restoreWantsDriveLetter(RS::MOUNT, false));
  EXPECT_FALSE(restoreWantsDriveLetter(RS::RESTORE, false));
  EXPECT_TRUE(restoreWantsDriveLetter(RS::RESTORE, true));
  EXPECT_TRUE(restoreWantsDriveLetter(RS::UNMOUNT, false));
}

// Converts one application with two logical volumes and walks the resulting tree by hand. The
// input holds the awkward cases on purpose: two host objects in one volume, a vmvolume between the
// logical volumes, and a second volume without a uniqueId.
TEST(RestoreConversions, OlderApplicationMetadata) {
  RC rc(nullptr);
  InitVolumeSets st(&rc);
  XmlCommandPtr app(XmlCommand::deserialize(
      "<application name=\"db1\" type=\"FileSystem\">"
      "<logicalVolume uniqueId=\"u1\" volName=\"vol1\" mountPoint=\"/data\" fsType=\"zfs\">"
      "<hostObject uniqueId=\"L0\" volumeStartOffset=\"9\" volumeLength=\"9\" pvUuid=\"p0\"/>"
      "<hostObject uniqueId=\"L1\" volumeStartOffset=\"0\" volumeLength=\"1024\" pvUuid=\"p1\"/></logicalVolume>"
      "<vmvolume/><logicalVolume volName=\"vol2\"/></application>"));
  std::string out;
  ASSERT_EQ(0, st.convertPre41Metadata(app.get(), out));
  XmlCommandPtr set(XmlCommand::deserialize(out));
  // The text has to parse before anything is read from it. The later ASSERT checks on children
  // serve the same purpose, as the lines after them follow the pointers.
  ASSERT_TRUE(set);
  EXPECT_EQ("volumeSet", set->name);
  EXPECT_EQ("db1", set->optValue("uuid", ""));
  XmlCommand* live = set->children;
  ASSERT_TRUE(live);
  EXPECT_EQ("liveVolumeGroup", live->name);
  // Live volumes in reverse order: the second old element first.
  ASSERT_TRUE(live->children && live->children->next);
  EXPECT_EQ("", live->children->optValue("uuid", ""));  // empty values are not written
  XmlCommand* lv = live->children->next;
  EXPECT_EQ("u1", lv->optValue("uuid", ""));
  XmlCommand* meta = lv->children;
  ASSERT_TRUE(meta);
  // The id joins uniqueId, volumeStartOffset and volumeLength of the last host object: L1, 0 and
  // 1024 give "L1:0:1024". L0 with its 9 and 9 leaves no trace.
  EXPECT_EQ("L1:0:1024", meta->optValue("uniqueId", ""));
  EXPECT_EQ("zfs", meta->optValue("fsType", ""));
  EXPECT_EQ("", meta->optValue("vgName", ""));
  ASSERT_TRUE(meta->children);
  EXPECT_EQ("L1", meta->children->optValue("uniqueId", ""));
  // One host object child is left of the two in the input, and the line above shows that it is L1.
  EXPECT_EQ(nullptr, meta->children->next);
  XmlCommand* staging = live->next;
  ASSERT_TRUE(staging);
  EXPECT_EQ("stagingVolumeGroup", staging->name);
  // Goes down two levels, from the staging group through its first child to that child's first
  // child, whose own children are the entities. There are two here: the first has the
  // application's type, the second the type "vssvolume" and the application's name.
  XmlCommand* entities = staging->children->children;
  ASSERT_TRUE(entities && entities->children && entities->children->next);
  EXPECT_EQ("FileSystem", entities->children->optValue("entityType", ""));
  EXPECT_EQ("vssvolume", entities->children->next->optValue("entityType", ""));
  EXPECT_EQ("db1", entities->children->next->optValue("entityName", ""));

  // One broken property per row: type Generic, type VMBackup, no name, no logicalVolume child, and
  // a root element that isn't "application". All are refused with -1.
  for (const char* refused : {"<application name=\"a\" type=\"Generic\"><logicalVolume/></application>",
                              "<application name=\"a\" type=\"VMBackup\"><logicalVolume/></application>",
                              "<application type=\"FileSystem\"><logicalVolume/></application>",
                              "<application name=\"a\" type=\"FileSystem\"><vmvolume/></application>",
                              "<app name=\"a\" type=\"FileSystem\"><logicalVolume/></app>"}) {
    XmlCommandPtr x(XmlCommand::deserialize(refused));
    // A known starting text, so that a partly written result would show. A refused conversion must
    // leave the caller's string as it was.
    std::string untouched = "same";
    EXPECT_EQ(-1, st.convertPre41Metadata(x.get(), untouched)) << refused;
    EXPECT_EQ("same", untouched);
  }
  // A null element is refused with the same -1.
  EXPECT_EQ(-1, st.convertPre41Metadata(nullptr, out));
}

// With no service to describe the volume, the conversion still returns a volume set that parses,
// but one without children. Its uuid is built from the second argument: 3 gives
// "generic_volume_3".
TEST(RestoreConversions, GenericVolumeWithoutServices) {
  RC rc(nullptr);
  InitVolumeSets st(&rc);
  XmlCommandPtr x(XmlCommand::deserialize(st.convertGenericVolumeMetadata("<whatever/>", 3)));
  ASSERT_TRUE(x);
  EXPECT_EQ("volumeSet", x->name);
  EXPECT_EQ("generic_volume_3", x->optValue("uuid", ""));
  EXPECT_EQ(nullptr, x->children);
}

// Metadata of a request: applications converted into sets with the given uuids.
std::string volumeSetsOf(InitVolumeSets& st, std::initializer_list<const char*> uuids) {
  // Collects the converted sets one after another, without a surrounding element; the callers add
  // the volumeSets element. For "db_s1" the volume gets the id "ldb_s1", the name "/dev/db_s1" and
  // the mount point "/mdb_s1", so values of different sets don't collide.
  std::string sets;
  for (const char* u : uuids) {
    XmlCommandPtr app(XmlCommand::deserialize(std::string("<application name=\"") + u +
                                              "\" type=\"FileSystem\"><logicalVolume uniqueId=\"l" + u +
                                              "\" volName=\"/dev/" + u + "\" mountPoint=\"/m" + u +
                                              "\" fsType=\"ufs\"/></application>"));
    std::string out;
    // EXPECT and not ASSERT, because the fatal gtest macros return without a value and can't be
    // used in a function that returns a string.
    EXPECT_EQ(0, st.convertPre41Metadata(app.get(), out));
    sets += body(out);
  }
  return sets;
}

// The sourceAppName of a request acts as a shard filter on the volume sets. An empty one keeps
// both sets; "s1" keeps db_s1 alone and "s2" keeps db_s2 alone. The mode follows the element that
// holds the kept set: for "s2" the first element has an empty mode and only the second says
// "outofband", so OUTOFBAND must come from the second.
TEST_F(RestoreTables, VolumeSetsShardFilterAndMode) {
  struct Case {
    const char* shard;
    // Values of the datamovementmode attribute for the first and the second
    // applicationsAndVolumesets element. An empty value reads as in-band.
    const char* modes[2];
    std::vector<std::string> uuids;
    DATA_MOVEMENT_MODE mode;
  } cases[] = {{"", {"", ""}, {"db_s1", "db_s2"}, INBAND},
               {"s1", {"outofband", ""}, {"db_s1"}, OUTOFBAND},
               {"s2", {"", "outofband"}, {"db_s2"}, OUTOFBAND}};
  for (const Case& c : cases) {
    // A separate controller that serves just to build the input. The controller under test then
    // knows nothing except what its request tells it.
    RC probe(nullptr);
    InitVolumeSets conv(&probe);
    std::string meta = "<hostObjectMetadata><backupHost>";
    meta += std::string("<applicationsAndVolumesets datamovementmode=\"") + c.modes[0] + "\"><volumeSets>" +
            volumeSetsOf(conv, {"db_s1"}) + "</volumeSets><applications n=\"1\"/></applicationsAndVolumesets>";
    meta += std::string("<applicationsAndVolumesets datamovementmode=\"") + c.modes[1] + "\"><volumeSets>" +
            volumeSetsOf(conv, {"db_s2"}) + "</volumeSets><applications n=\"2\"/></applicationsAndVolumesets>";
    meta += "</backupHost></hostObjectMetadata>";
    RC rc(nullptr);
    ASSERT_EQ(0, rc.processInput(std::string("<restore-init jobname=\"R1\" opname=\"mount\" sourceAppName=\"") +
                                 c.shard + "\">" + meta + "</restore-init>"));
    // processInput has to come first, as initVolSets works on the metadata that the controller
    // took from the request.
    InitVolumeSets st(&rc);
    ASSERT_EQ(0, st.initVolSets());
    std::vector<std::string> got;
    // The sets are compared in the order in which the controller holds them, which is the order of
    // the request.
    for (auto& s : rc.getRestoreVolSets()) got.push_back(s->getUuid());
    EXPECT_EQ(c.uuids, got) << c.shard;
    EXPECT_EQ(c.mode, rc.getDataMovementType()) << c.shard;
    // Checked for the shard "s1" too, whose only set is in the first element. The filter therefore
    // cuts the sets but not the second element's applications in this text.
    EXPECT_NE(std::string::npos, rc.getAppMetadata().find("n=\"2\""));
  }

  // Without any volume set the older applications are converted, in-band.
  RC rc(nullptr);
  // The applicationsAndVolumesets element is present but has no volume set, so its "outofband"
  // must not count. Of the two older applications, db1 is converted; the one of type Generic can't
  // be, and it is passed over without failing the request, which leaves one set.
  ASSERT_EQ(0, rc.processInput(
                   "<restore-init jobname=\"R1\"><hostObjectMetadata><backupHost>"
                   "<applicationsAndVolumesets datamovementmode=\"outofband\"/><applications>"
                   "<application name=\"db1\" type=\"FileSystem\"><logicalVolume uniqueId=\"u1\" volName=\"/dev/a\" "
                   "mountPoint=\"/a\" fsType=\"ufs\"/></application><application name=\"g\" type=\"Generic\"/>"
                   "</applications></backupHost></hostObjectMetadata></restore-init>"));
  InitVolumeSets st(&rc);
  ASSERT_EQ(0, st.initVolSets());
  ASSERT_EQ(1u, rc.getRestoreVolSets().size());
  EXPECT_EQ("db1", rc.getRestoreVolSets()[0]->getUuid());
  EXPECT_EQ(INBAND, rc.getDataMovementType());
}

// Each mapping covers one case. The first has no backup object, so it gives no disk map, but its
// newdisk="yes" still marks the storage as expanded. B1 and B2 share the mounted object M1 and
// give a map each. B3 has no mounted object and gives none, so the four mappings end as 2 maps.
TEST(RestorePrepare, ObjectMappings) {
  RC rc(nullptr);
  InitVolumeSets st(&rc);
  // The odd attribute spellings, such as "restoeObjectId", are the keys that the reading code
  // looks up. Correcting them here would make the mappings look incomplete.
  XmlCommandPtr cmd(XmlCommand::deserialize(
      "<restore-prepare><hostObject2hyxObject2retoreObjectMappings>"
      "<objectMapping hostBackupObjectId=\"\" restoeObjectId=\"M0\" newdisk=\"yes\"/>"
      "<objectMapping hostBackupObjectId=\"B1\" restoeObjectId=\"M1\" restoeObjectLocalId=\"c1\" index=\"0\" "
      "size=\"4096\" isbootdisk=\"true\"/>"
      "<objectMapping hostBackupObjectId=\"B2\" restoeObjectId=\"M1\" restoeObjectLocalId=\"c2\"/>"
      "<objectMapping hostBackupObjectId=\"B3\"/>"
      "</hostObject2hyxObject2retoreObjectMappings><restore-options a=\"1\"/></restore-prepare>"));
  ASSERT_EQ(0, st.readPrepare(*cmd));
  EXPECT_TRUE(rc.isMntStorageExpanded());
  ASSERT_EQ(2u, rc.getLunMaps().size());
  EXPECT_EQ("B1", rc.getLunMaps()[0].getCompUuid());
  EXPECT_EQ("M1", rc.getLunMaps()[0].getLunId());
  EXPECT_EQ(4096, rc.getLunMaps()[0].getDiskSize());
  EXPECT_TRUE(rc.getLunMaps()[0].isBootDisk());
  EXPECT_EQ("B2", rc.getLunMaps()[1].getCompUuid());
  // Local ids are keyed by the mounted object, and both mappings name M1, hence one entry. The
  // size is checked before the lookup below because [] on a standard map adds a missing key.
  EXPECT_EQ(1u, rc.getLunLocalMaps().size());
  EXPECT_EQ("c1", rc.getLunLocalMaps()["M1"]);  // the first local id stays
  EXPECT_NE(std::string::npos, rc.getRestoreOptions().find("a=\"1\""));

  // A re-mount after a reboot takes no disk as new.
  RC again(nullptr);
  // Must be set before the mapping is read, as the reading decides there and then whether a disk
  // counts as new.
  again.setRebootRemount(true);
  InitVolumeSets st2(&again);
  XmlCommandPtr m(XmlCommand::deserialize("<objectMapping hostBackupObjectId=\"B\" restoeObjectId=\"M\" newdisk=\"true\"/>"));
  // Reads a single mapping directly, without the command around it. The mapping itself is kept;
  // what the re-mount ignores is its newdisk="true", both for the expanded flag and for the disk's
  // own flag.
  st2.readObjectMapping(*m);
  EXPECT_FALSE(again.isMntStorageExpanded());
  ASSERT_EQ(1u, again.getLunMaps().size());
  EXPECT_FALSE(again.getLunMaps()[0].isNewDisk());
}

// Every state's own configuration agrees with the walk of each operation, the mapped-
// volume unmount also as the cleanup.
TEST_F(RestoreTables, StatesConfigureAsTheWalkSays) {
  const char* opnames[] = {"mount", "unmount", "restore", "restore-file", "recoverfiles", "bogus"};
  const DATA_MOVEMENT_MODE modes[] = {UNKNOWN, OUTOFBAND, INBAND};
  for (const char* opname : opnames)
    for (DATA_MOVEMENT_MODE mode : modes)
      for (int variant = 0; variant < 8; ++variant) {
        // The three bits of variant switch three independent options: 1 the restore migration, 2
        // the source locations, 4 the log policy. Variant 5, for example, is a log mount with
        // migrateType "restore". With 6 names, 3 modes and 8 variants the loops build 144
        // requests.
        std::string attrs = std::string("opname=\"") + opname + "\"";
        if (variant & 1) attrs += " migrateType=\"restore\"";
        if (variant & 4) attrs += " policyoptions=\"quorvanetype#log\"";
        const std::string children = variant & 2 ? "<restore-locations usesourcelocation=\"true\"/>" : "";
        RC rc(nullptr);
        ASSERT_EQ(0, rc.processInput("<restore-init jobname=\"R1\" " + attrs + ">" + children + "</restore-init>"));
        // Replaces whatever mode the request left, so that the state configurations and the job
        // below are asked about the same one.
        rc.setDataMovementType(mode);
        rc.createStates();
        restore_walk::Job job;
        // The job is filled from the parsed controller and not from the loop variables, since
        // parsing can change the meaning: "restore" with variant 2 has locations and becomes a
        // MOUNT. Both sides are then compared for the operation that would really run.
        job.op = rc.getRestoreOperation();
        job.mode = mode;
        job.restoreMount = rc.isRestoreMount();
        job.locationsValid = rc.getRestoreLocations().isValid();
        job.logMount = rc.isLogMount();
        // Counts through the enum, which relies on its values running without a gap between these
        // two states. A state added between them is checked without any change here.
        for (int s = RC::MOUNT_MAPPED_VOLUMES; s <= RC::PROCESS_RESTORE_STATUS; ++s)
          for (bool cleanup : {false, true}) {
            // The cleanup question is put to the mapped-volume unmount alone; the other states are
            // compared for the normal run.
            if (cleanup && s != RC::UNMOUNT_MAPPED_VOLUMES) continue;
            const RC::PROCESSING_STATE state = static_cast<RC::PROCESSING_STATE>(s);
            EXPECT_EQ(restore_walk::entered(state, job, cleanup), rc.configState(state, cleanup).isRunning())
                << attrs << children << " mode " << mode << " state " << s << (cleanup ? " cleanup" : "");
          }
      }
}

// The mapped-volume unmount's own table.
TEST_F(RestoreTables, MappedVolumeUnmountRuns) {
  struct Case {
    std::string attrs, children;
    DATA_MOVEMENT_MODE mode;
    // Expected answers for the normal run and for the cleanup run. Cleanup makes a difference in
    // two rows, the plain mount and the location mount of a log, which go from false to true. An
    // in-band restore and a file browse run it in neither case.
    bool normal, cleanup;
  } cases[] = {
      {"opname=\"restore\"", "", OUTOFBAND, true, true},
      {"opname=\"restore\"", "", INBAND, false, false},
      {"opname=\"unmount\"", "", INBAND, true, true},
      {"opname=\"mount\"", "<restore-locations usesourcelocation=\"true\"/>", OUTOFBAND, true, true},
      {"opname=\"mount\" policyoptions=\"quorvanetype#log\"", "<restore-locations usesourcelocation=\"true\"/>",
       OUTOFBAND, false, true},
      {"opname=\"mount\"", "", OUTOFBAND, false, true},
      {"opname=\"restore-file\"", "", OUTOFBAND, false, false},
  };
  for (const Case& c : cases) {
    RC rc(nullptr);
    ASSERT_EQ(0, rc.processInput("<restore-init jobname=\"R1\" " + c.attrs + ">" + c.children + "</restore-init>"));
    rc.setDataMovementType(c.mode);
    // The state is built directly on the controller and asked for its configuration; it is never
    // entered, so nothing is unmounted.
    UnmountMappedVolumes st(&rc);
    EXPECT_EQ(c.normal, st.config(false).isRunning()) << c.attrs << c.children;
    EXPECT_EQ(c.cleanup, st.config(true).isRunning()) << c.attrs << c.children;
  }
}

// A volume set whose pairs of backed-up and mounted volume are given.
class PairsSet : public RestoreVolumeSet {
 public:
  // Starts from a volume set with empty live and staging groups, which is enough for initialize to
  // accept it. The rc given here is what the fetch below returns, so a test can play a failing
  // set.
  PairsSet(const std::string& uuid, std::vector<RestoreVolumeMetadataMap> pairs, int rc = 0)
      : pairs_(std::move(pairs)), rc_(rc) {
    // A constructor can't use the fatal gtest macros, so a failure is recorded here and the test
    // goes on.
    EXPECT_EQ(0, initialize("<volumeSet uuid=\"" + uuid + "\"><liveVolumeGroup/><stagingVolumeGroup/></volumeSet>"));
  }
  // Replaces the real lookup with the stored pairs. It appends and leaves earlier entries of the
  // list in place, and it does so whatever code it returns.
  int fetchRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& out) override {
    out.insert(out.end(), pairs_.begin(), pairs_.end());
    return rc_;
  }

 private:
  std::vector<RestoreVolumeMetadataMap> pairs_;
  int rc_;
};

// Builds one pair from two short names. pair("a1", "m1") gives a backed-up volume a1 with mount
// point "/a1" and a mounted volume m1 at "/kdr/mnt/m1". The boot flag belongs to the backed-up
// side, the directories to the mounted side.
RestoreVolumeMetadataMap pair(const std::string& backedUp, const std::string& mounted, bool boot = false,
                              std::vector<std::string> dirs = {}) {
  VolumeDetails b, m;
  b.setVolUuid(backedUp);
  b.setMountPoint("/" + backedUp);
  b.setBootVolume(boot);
  m.setVolUuid(mounted);
  m.setMountPoint("/kdr/mnt/" + mounted);
  m.setMountPointDirs(dirs);
  RestoreVolumeMetadataMap p;
  p.setSavedVolMeta(b);
  p.setCurrentVolMeta(m);
  return p;
}

// Lists one attribute over the children of the map's first app element. A missing attribute shows
// as "-", which keeps it apart from one that is present but empty. Text that doesn't parse or has
// no app gives an empty list.
std::vector<std::string> vols(const std::string& map, const char* attr) {
  XmlCommandPtr x(XmlCommand::deserialize(map));
  std::vector<std::string> out;
  XmlCommand* app = x ? x->findChild("app") : nullptr;
  for (XmlCommand* v = app ? app->children : nullptr; v; v = v->next) out.push_back(v->optValue(attr, "-"));
  return out;
}

// Covers the order, the duplicates, the failure and the case without mappings. The volumes of both
// sets stand in one app element, as the helper reads no more than the first.
TEST(RestoreMaps, MountedVolumeMap) {
  RC rc(nullptr);
  rc.getRestoreVolSets().push_back(std::make_shared<PairsSet>("a", std::vector<RestoreVolumeMetadataMap>{
                                                                        pair("a1", "m1"), pair("a2", "m2")}));
  rc.getRestoreVolSets().push_back(std::make_shared<PairsSet>("b", std::vector<RestoreVolumeMetadataMap>{
                                                                        pair("b1", "m3"), pair("b2", "m4")}));
  std::string map;
  uint32_t size = 0;
  ASSERT_EQ(0, rc.getMountedVolMaps(map, size));
  EXPECT_EQ(4u, size);
  // The sets keep their order while the volumes inside each are reversed: a1, a2 and b1, b2 come
  // out as a2, a1, b2, b1.
  EXPECT_EQ((std::vector<std::string>{"a2", "a1", "b2", "b1"}), vols(map, "backedupvolumeid"));
  EXPECT_EQ((std::vector<std::string>{"/kdr/mnt/m2", "/kdr/mnt/m1", "/kdr/mnt/m4", "/kdr/mnt/m3"}),
            vols(map, "mountedmountpoint"));

  // A pair repeating both volumes of an earlier one is left out but counted; one that
  // shares only the backed-up volume stays.
  RC dup(nullptr);
  // The repeated pair lacks the boot flag and the directories of the first one, so the result
  // shows which of the two was kept.
  dup.getRestoreVolSets().push_back(std::make_shared<PairsSet>(
      "c", std::vector<RestoreVolumeMetadataMap>{pair("x", "m1", true, {"/d1", "/d2", "/d3"}), pair("x", "m1"),
                                                 pair("x", "m2")}));
  ASSERT_EQ(0, dup.getMountedVolMaps(map, size));
  EXPECT_EQ(3u, size);
  EXPECT_EQ((std::vector<std::string>{"m2", "m1"}), vols(map, "mountedvolumeid"));
  // Position by position with the line above: m2 has no boot flag, m1 has it. That is the flag of
  // the first x/m1 pair, so the earlier of two equal pairs wins.
  EXPECT_EQ((std::vector<std::string>{"-", "true"}), vols(map, "isBootVolume"));
  // The first pair has three mount directories, and just "/d1" is written.
  EXPECT_EQ((std::vector<std::string>{"-", "/d1"}), vols(map, "mountedmountdirs"));

  // A set that cannot give its pairs: its code, and nothing written.
  RC bad(nullptr);
  bad.getRestoreVolSets().push_back(std::make_shared<PairsSet>("d", std::vector<RestoreVolumeMetadataMap>{}, -1));
  // Recognisable values in both outputs. Had they been left from the calls above, an unwanted
  // write could go unnoticed.
  map = "kept";
  size = 9;
  EXPECT_EQ(-1, bad.getMountedVolMaps(map, size));
  EXPECT_EQ("kept", map);
  EXPECT_EQ(9u, size);

  // Without any application mapping there is no application map.
  bool replayed = true;
  // Uses the first controller, which has volume sets but no application mapping. This is a success
  // and not a failure: the text stays as it was, while the size goes from 9 to 0 and the flag from
  // true to false.
  EXPECT_EQ(0, rc.getMountedAppMaps(map, size, replayed));
  EXPECT_EQ("kept", map);
  EXPECT_EQ(0u, size);
  EXPECT_FALSE(replayed);
}

// After a mount whose storage grew, the backed-up volumes carry their current metadata,
// each host object stamped with the staging volume's saved uuid.
TEST(RestoreMaps, HostObjectRewrite) {
  // The set in the controller holds the new state, and the metadata text holds the old one. The
  // rewrite has to find the places in the text that belong to staging volume S1 of set VS and
  // leave the rest alone.
  RC rc(nullptr);
  auto set = std::make_shared<RestoreVolumeSet>();
  ASSERT_EQ(0, set->initialize("<volumeSet uuid=\"VS\"><stagingVolumeGroup><stagingVolume uuid=\"S1\">"
                               "<protectableEntities/><logicalVolume volName=\"/dev/old\" uniqueId=\"L:0:1\">"
                               "<hostObject uniqueId=\"S1\"/></logicalVolume></stagingVolume></stagingVolumeGroup>"
                               "<liveVolumeGroup/></volumeSet>"));
  // Uses the derived type because the saved uuid and the current metadata are reached through it.
  // The pointer shares ownership with the set, so the change below is seen by the controller as
  // well.
  auto staging = std::dynamic_pointer_cast<RestoreStagingVolume>(set->getStagingVolumes().at(0));
  ASSERT_TRUE(staging);
  EXPECT_EQ("S1", staging->getSavedVolUuid());
  // The current metadata differs from the saved one in name and in host objects: two of them, with
  // ids that are not S1, so that the stamping can be seen.
  staging->setCurrentVolMetadata(
      "<logicalVolume volName=\"/dev/new\"><hostObject uniqueId=\"N1\"/><hostObject uniqueId=\"N2\"/>"
      "</logicalVolume>");
  rc.getRestoreVolSets().push_back(set);
  ProcessRestoreStatus st(&rc);
  // Near misses surround the two places that match: another staging volume S9 in the same set, a
  // staging volume also called S1 in another set, and an older application with the name "x".
  std::string meta =
      "<hostObjectMetadata><backupHost><applicationsAndVolumesets><volumeSets><volumeSet uuid=\"VS\">"
      "<stagingVolumeGroup><stagingVolume uuid=\"S1\"><logicalVolume volName=\"/dev/old\"/></stagingVolume>"
      "<stagingVolume uuid=\"S9\"><logicalVolume volName=\"/dev/keep\"/></stagingVolume></stagingVolumeGroup>"
      "</volumeSet><volumeSet uuid=\"other\"><stagingVolumeGroup><stagingVolume uuid=\"S1\"><logicalVolume "
      "volName=\"/dev/keep3\"/></stagingVolume></stagingVolumeGroup></volumeSet></volumeSets>"
      "</applicationsAndVolumesets><applications><application name=\"S1\"><logicalVolume volName=\"/dev/old\"/>"
      "</application><application name=\"x\"><logicalVolume volName=\"/dev/keep2\"/></application>"
      "</applications></backupHost></hostObjectMetadata>";
  // The text is input and output at once: the rewritten metadata replaces it.
  st.addNewHostObjectsToMetadata(meta);
  XmlCommandPtr x(XmlCommand::deserialize(meta));
  ASSERT_TRUE(x);
  std::vector<std::string> names, ids;
  // A std::function, because a plain lambda can't call itself by name. It visits an element before
  // its children and siblings in order, so both lists follow the order of the document.
  std::function<void(XmlCommand*)> walk = [&](XmlCommand* e) {
    for (XmlCommand* c = e->children; c; c = c->next) {
      if (c->name == "logicalVolume") names.push_back(c->optValue("volName", ""));
      if (c->name == "hostObject") ids.push_back(c->optValue("uniqueId", ""));
      walk(c);
    }
  };
  walk(x.get());
  // Two of five volumes change: S1 in VS, and the older application named S1. The volume
  // "/dev/keep3" stays although its staging uuid is S1 too, which shows that the set's uuid must
  // match as well.
  EXPECT_EQ((std::vector<std::string>{"/dev/new", "/dev/keep", "/dev/keep3", "/dev/new", "/dev/keep2"}), names);
  // Two rewritten places with two host objects each make four ids. All read S1, the saved uuid,
  // and N1 and N2 are gone.
  EXPECT_EQ((std::vector<std::string>{"S1", "S1", "S1", "S1"}), ids);
}

}  // namespace
