// The phases after the preparation through a real connection, with a provider that
// claims the image's volume set: which steps every operation runs in which order, the
// replies of each phase, failures and the cleanup after them, the final reply with its
// files, and the "post" and "final" scripts.

#include <algorithm>
#include <memory>

#include "framework/src/volumes/tests/RecordingVdsManager.h"
#include "qrn/common/utils/tests/LogCapture.h"
#include "zerizoze/agent/src/restore/tests/RestoreDialogue.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("RestorePhasesTest.*");

namespace {

using namespace agent_session_test;
using namespace restore_dialogue;

typedef std::vector<std::string> Steps;

// One file system's volume set, as a file-system backup records it; `mode` its data
// movement.
std::string metadata(const std::string& mode = "outofband") {
  return "<hostObjectMetadata><backupHost hostName=\"h\"><applicationsAndVolumesets datamovementmode=\"" + mode +
         "\"><volumeSets><volumeSet uuid=\"/srv/data\"><stagingVolumeGroup><stagingVolume uuid=\"/srv/data\">"
         "<protectableEntities><entity entityName=\"/srv/data\" entityType=\"FileSystem\"/></protectableEntities>"
         "<logicalVolume fsType=\"ufs\" mountPoint=\"/srv/data\" uniqueId=\"6D0C4E20000000000000000000000A01:0:1024\" "
         "volName=\"/dev/dsk/c2t1d0s0\"><hostObject uniqueId=\"/srv/data\" volumeLength=\"1024\" "
         "volumeStartOffset=\"0\"/></logicalVolume></stagingVolume></stagingVolumeGroup><liveVolumeGroup>"
         "<liveVolume uuid=\"/dev/dsk/c1t1d0s0\"><logicalVolume fsType=\"ufs\" mountPoint=\"/srv/data\" "
         "uniqueId=\"600A:0:1024\" volName=\"/dev/dsk/c1t1d0s0\"><hostObject uniqueId=\"/srv/data\" "
         "volumeLength=\"1024\" volumeStartOffset=\"0\"/></logicalVolume><protectableEntities><entity "
         "entityName=\"/srv/data\" entityType=\"Mountpoint\"/></protectableEntities></liveVolume></liveVolumeGroup>"
         "</volumeSet></volumeSets></applicationsAndVolumesets></backupHost></hostObjectMetadata>";
}

const char* kPrepare =
    "<restore-prepare><hostObject2hyxObject2retoreObjectMappings>"
    "<objectMapping hostBackupObjectId=\"/srv/data\" restoeObjectId=\"6D0C4E20000000000000000000000B01\"/>"
    "</hostObject2hyxObject2retoreObjectMappings></restore-prepare>";

class RestorePhasesTest : public RestoreDialogueTest {
 protected:
  void SetUp() override {
    RestoreDialogueTest::SetUp();
    vds_.reset(new RecordingVdsManager);
    testrestore::journal().clear();
  }
  void TearDown() override {
    RestoreDialogueTest::TearDown();
    vds_.reset();
  }
  // A job on the claimed volume set, through "restore-prepare".
  std::unique_ptr<Client> prepared(const std::string& attrs, const std::string& children = "",
                                   const std::string& prepare = kPrepare) {
    std::unique_ptr<Client> c = request(init(attrs, metadata() + children));
    expectReply(c->nextXml(), "restore-init", "OK");
    expectReply(step(*c, prepare), "restore-prepare", "OK");
    return c;
  }
  // The journal once the job has ended, after the provider's claim of the volume set.
  static Steps steps() {
    Steps s = testrestore::journal().entries();
    EXPECT_TRUE(!s.empty() && s.front() == "init sets=1") << (s.empty() ? "" : s.front());
    if (!s.empty()) s.erase(s.begin());
    return s;
  }
  std::unique_ptr<RecordingVdsManager> vds_;
};

// Each operation's dialogue after the preparation, the steps its phases ask of the
// provider, and what a failing step leaves behind.
TEST_F(RestorePhasesTest, OperationsAndFailures) {
  struct Exchange {
    std::string send;
    const char* reply;  // empty: no reply, the agent closes
    const char* value;
    const char* code;
  };
  struct Case {
    const char* what;
    std::string attrs, policy, mode;
    std::vector<Exchange> dialogue;
    Steps steps;
  } cases[] = {
      {"mount", "opname=\"mount\"", "", "outofband",
       {{"<restore-mount/>", "restore-mount", "OK", ""}},
       {"scan", "prepare", "mountvols", "mountapps", "postrestore", "files"}},
      {"unmount", "opname=\"unmount\"", "", "outofband",
       {{"<restore-unmount/>", "restore-unmount", "OK", ""}},
       {"prepare", "unmountapps", "unmountvols", "postrestore", "files"}},
      {"out-of-band restore", "opname=\"restore\"", "", "outofband",
       {{"<restore-mount preservemountpoints=\"true\"/>", "restore-mount", "OK", ""},
        {"<restore-unmount/>", "restore-unmount", "OK", ""}},
       {"scan", "prepare", "mountvols", "unmountlive", "sync", "restoreapps", "mountlive", "unmountvols",
        "postrestore", "files"}},
      {"in-band restore", "opname=\"restore\"", "", "inband",
       {{"<restore-unmount preservemountpoints=\"true\"/>", "restore-unmount", "OK", ""},
        {"<restore-mount restoreoptions=\"x\"/>", "restore-mount", "OK", ""}},
       {"prepare", "unmountlive", "exportlive", "importlive", "mountlive", "postrestore", "files"}},
      {"the application preparation fails", "opname=\"mount\"", "prepare#5100", "outofband",
       {{"<restore-mount/>", "restore-mount", "failed", "5100"}, {"", "", "", ""}},
       {"scan", "prepare"}},
      {"the scan fails", "opname=\"mount\"", "scan#5061", "outofband", {}, {"scan"}},
      {"a failing mount is undone with failOnMountError", "opname=\"mount\" failOnMountError=\"true\"",
       "mountvols#5202", "outofband",
       {{"<restore-mount/>", "restore-mount", "failed", "5202"}, {"", "restore-mount", "failed", "1"}},
       {"scan", "prepare", "mountvols", "unmountapps", "unmountvols-fail"}},
      {"a failing mount without it is left", "opname=\"mount\"", "mountvols#5202", "outofband",
       {{"<restore-mount/>", "restore-mount", "failed", "5202"}},
       {"scan", "prepare", "mountvols"}},
      {"a failing copy-back unmounts the image", "opname=\"restore\"", "sync#5904", "outofband",
       {{"<restore-mount preservemountpoints=\"true\"/>", "restore-mount", "failed", "5904"},
        {"", "restore-mount", "failed", "1"}},
       {"scan", "prepare", "mountvols", "unmountlive", "sync", "unmountvols-fail"}},
      // Production volumes unmounted with the lock are mounted again before the job quits.
      {"a restore mount that cannot merge", "opname=\"mount\" migrateType=\"restore\"", "migrateprep#6245",
       "outofband",
       {{"<restore-mount/>", "restore-mount", "failed", "6245"}},
       {"scan", "prepare", "unmountlive", "migrateprep", "importlive", "mountlive"}},
      {"an in-band restore whose engine goes away", "opname=\"restore\"", "", "inband",
       {{"<restore-unmount preservemountpoints=\"true\"/>", "restore-unmount", "OK", ""}, {"close", "", "", ""}},
       {"prepare", "unmountlive", "exportlive", "importlive", "mountlive"}},
      // A pool still imported writes on under the appliance's writes: the appliance is
      // told, and production is brought back as it was.
      {"an in-band restore whose export fails", "opname=\"restore\"", "exportlive#5093", "inband",
       {{"<restore-unmount preservemountpoints=\"true\"/>", "restore-unmount", "failed", "5093"}},
       {"prepare", "unmountlive", "exportlive", "importlive", "mountlive"}},
      {"a failing remount", "opname=\"restore\"", "mountlive#5057", "inband",
       {{"<restore-unmount preservemountpoints=\"true\"/>", "restore-unmount", "OK", ""},
        {"<restore-mount/>", "restore-mount", "failed", "5057"}},
       {"prepare", "unmountlive", "exportlive", "importlive", "mountlive"}},
      {"a failing post-restore step", "opname=\"unmount\"", "postrestore#5100", "outofband",
       {{"<restore-unmount/>", "restore-unmount", "failed", "5100"}},
       {"prepare", "unmountapps", "unmountvols", "postrestore"}},
      {"an image that keeps its applications", "opname=\"unmount\"", "unmountapps#5100", "outofband",
       {{"<restore-unmount/>", "restore-unmount", "failed", "5100"}},
       {"prepare", "unmountapps"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    testrestore::journal().clear();
    const std::string attrs = k.attrs + (k.policy.empty() ? "" : " policyoptions=\"" + k.policy + "\"");
    std::unique_ptr<Client> c = request(init(attrs, metadata(k.mode)));
    expectReply(c->nextXml(), "restore-init", "OK");
    if (k.dialogue.empty()) {
      expectReply(step(*c, kPrepare), "restore-prepare", "failed", "5061");
    } else {
      expectReply(step(*c, kPrepare), "restore-prepare", "OK");
    }
    for (const Exchange& e : k.dialogue) {
      if (e.send == "close") {
        c->close();
        break;
      }
      if (!e.send.empty()) {
        ASSERT_TRUE(c->send(e.send));
      }
      if (*e.reply) expectReply(c->nextXml(), e.reply, e.value, e.code);
    }
    if (k.dialogue.empty() || k.dialogue.back().send != "close") {
      EXPECT_TRUE(c->closedByAgent());
    }
    for (int i = 0; i < 100 && SessionContext::liveSessionCount() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(k.steps, steps());
  }
}

// The engine's "restore-mount" that ends an in-band restore's wait hands its restore
// options and the "vol" elements of its log-mount maps to every service.
TEST_F(RestorePhasesTest, InBandRestoreHandsTheEnginesOptionsAndLogMapsToTheServices) {
  const std::string maps =
      "<logmountmap><applications><app><vol n=\"1\"><disk/></vol><vol n=\"2\"/></app><app><vol n=\"x\"/></app>"
      "</applications><applications><app><vol n=\"y\"/></app></applications></logmountmap>"
      "<logmountmap/><logmountmap><applications><app><vol n=\"3\"/></app></applications></logmountmap>";
  struct Case {
    const char* what;
    std::string command;
    const char* value;
    const char* code;
    std::string given;
  } cases[] = {
      {"options and maps", "<restore-mount restoreoptions=\"a&lt;b c\">" + maps + "</restore-mount>", "OK", "",
       "given options=a<b c logvols=vol:1,vol:2,vol:3"},
      {"neither", "<restore-mount/>", "OK", "", "given options= logvols="},
      // The wrong command hands nothing over: the services keep what the prepare gave.
      {"the wrong command", "<restore-unmount restoreoptions=\"z\">" + maps + "</restore-unmount>", "failed", "5028",
       "given options=before logvols="},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    testrestore::journal().clear();
    std::unique_ptr<Client> c = request(init("opname=\"restore\" policyoptions=\"given#yes\"", metadata("inband")));
    expectReply(c->nextXml(), "restore-init", "OK");
    expectReply(step(*c, kPrepare), "restore-prepare", "OK");
    expectReply(step(*c, "<restore-unmount preservemountpoints=\"true\" restoreoptions=\"before\"/>"),
                "restore-unmount", "OK");
    ASSERT_TRUE(c->send(k.command));
    if (*k.code)
      EXPECT_TRUE(c->closedByAgent());
    else
      expectReply(c->nextXml(), "restore-mount", k.value, k.code);
    for (int i = 0; i < 100 && SessionContext::liveSessionCount() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Steps s = steps();
    EXPECT_EQ(1, std::count(s.begin(), s.end(), k.given)) << testing::PrintToString(s);
  }
}

// The final reply of a mount lists the providers' files in descending name order and
// sends them in that order, each as one frame; "checksum" is the length followed by the
// checksum.
TEST_F(RestorePhasesTest, FinalReplyAndItsFiles) {
  std::unique_ptr<Client> c = prepared("opname=\"mount\" policyoptions=\"files#a,c,bb,c\"");
  XmlCommandPtr x = step(*c, "<restore-mount/>");
  expectReply(x, "restore-mount", "OK");
  ASSERT_TRUE(x);
  EXPECT_EQ("false", x->optValue("logReplayed", ""));
  XmlCommand* files = x->findChild("configFiles");
  ASSERT_NE(nullptr, files);
  std::vector<std::string> names;
  for (XmlCommand* f = files->children; f; f = f->next) {
    names.push_back(f->optValue("filename", ""));
    const std::string body = f->optValue("filename", "");
    EXPECT_EQ(std::to_string(body.size()), f->optValue("length", ""));
    EXPECT_EQ(std::to_string(body.size()) + std::to_string(inband::getDataCheckSum(body)),
              f->optValue("checksum", ""));
  }
  EXPECT_EQ(Steps({"c", "bb", "a"}), names);
  for (const char* body : {"c", "bb", "a"}) EXPECT_EQ(body, c->next());
  EXPECT_TRUE(c->closedByAgent());

  XmlCommand* vols = x->findChild("applications");
  ASSERT_NE(nullptr, vols);
  XmlCommand* app = vols->findChild("app");
  ASSERT_NE(nullptr, app);
  EXPECT_EQ("Dummy-app-name-for-backward-compatibility", app->optValue("name", ""));
  XmlCommand* vol = app->findChild("vol");
  ASSERT_NE(nullptr, vol);
  EXPECT_EQ("/dev/dsk/c2t1d0s0", vol->optValue("backedupvolumeid", ""));
  EXPECT_EQ("/srv/data", vol->optValue("backedupmountpoint", ""));
}

// A mount onto new disks hands back the backed-up metadata with the volumes' current
// metadata; a plain mount does not.
TEST_F(RestorePhasesTest, ExpandedStorageCarriesTheMetadata) {
  std::string grown = kPrepare;
  grown.replace(grown.find("/>"), 2, " newdisk=\"yes\"/>");
  for (const std::string& prepare : {std::string(kPrepare), grown}) {
    std::unique_ptr<Client> c = prepared("opname=\"mount\"", "", prepare);
    XmlCommandPtr x = step(*c, "<restore-mount/>");
    expectReply(x, "restore-mount", "OK");
    ASSERT_TRUE(x);
    XmlCommand* meta = x->findChild("hostObjectMetadata");
    EXPECT_EQ(prepare == grown, meta != nullptr) << prepare;
    if (meta) {
      const std::string text = meta->serialize(true);
      EXPECT_NE(std::string::npos, text.find("volName=\"/dev/dsk/c2t1d0s0\"")) << text;
    }
    EXPECT_TRUE(c->closedByAgent());
  }
}

// Files that cannot follow the final OK (the appliance went) end the transfer, not the
// mount: with or without failOnMountError the image stays mounted and nothing is undone.
TEST_F(RestorePhasesTest, FilesThatCannotFollowTheFinalReplyLeaveTheMount) {
  for (const char* flag : {"", " failOnMountError=\"true\""}) {
    SCOPED_TRACE(flag);
    testrestore::journal().clear();
    test_support::LogCapture log;
    std::unique_ptr<Client> c = prepared(std::string("opname=\"mount\" policyoptions=\"files#a,b,c,d,e,f\"") + flag);
    XmlCommandPtr x = step(*c, "<restore-mount/>");
    expectReply(x, "restore-mount", "OK");
    c->cut();
    for (int i = 0; i < 300 && SessionContext::liveSessionCount() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Steps({"scan", "prepare", "mountvols", "mountapps", "postrestore", "files"}), steps());
    EXPECT_TRUE(log.has("sendXmlResponse: Failed to send the configuration file ")) << log.text();
  }
}

// A failed final reply lists no files and none follows it.
TEST_F(RestorePhasesTest, FailedFinalReplySendsNoFiles) {
  std::unique_ptr<Client> c = request(init("opname=\"mount\" policyoptions=\"files#a\""));
  expectReply(c->nextXml(), "restore-init", "OK");
  expectReply(step(*c, kPrepare), "restore-prepare", "OK");
  XmlCommandPtr x = step(*c, "<restore-mount/>");
  expectReply(x, "restore-mount", "failed", "5068");
  ASSERT_TRUE(x && x->findChild("configFiles"));
  EXPECT_EQ(nullptr, x->findChild("configFiles")->children);
  EXPECT_TRUE(c->closedByAgent());
}

// An unmount reports a finished rebalance before an ended migration.
TEST_F(RestorePhasesTest, UnmountReportsRebalanceFirst) {
  std::unique_ptr<Client> c = prepared("opname=\"unmount\" migrateEnded=\"true\" policyoptions=\"rebalance#yes\"");
  XmlCommandPtr x = step(*c, "<restore-unmount/>");
  expectReply(x, "restore-unmount", "OK");
  ASSERT_TRUE(x);
  EXPECT_EQ("yes", x->optValue("rebalancecompleted", ""));
  EXPECT_EQ("-", x->optValue("migrateended", "-"));
  EXPECT_TRUE(c->closedByAgent());

  c = prepared("opname=\"unmount\" migrateEnded=\"true\"");
  x = step(*c, "<restore-unmount/>");
  expectReply(x, "restore-unmount", "OK");
  ASSERT_TRUE(x);
  EXPECT_EQ("yes", x->optValue("migrateended", ""));
  EXPECT_TRUE(c->closedByAgent());
}

// A location mount answers with the statistics and the volume map, then waits for
// "restore-unmount"; any other command ends it.
TEST_F(RestorePhasesTest, LocationMount) {
  const std::string locations = "<restore-locations usesourcelocation=\"true\"/>";
  std::unique_ptr<Client> c = prepared("opname=\"mount\" policyoptions=\"bytes#7\"", locations);
  XmlCommandPtr x = step(*c, "<restore-mount/>");
  expectReply(x, "restore-mount", "OK");
  ASSERT_TRUE(x && x->children);
  EXPECT_EQ("stats", x->children->name);
  std::vector<std::string> indexes;
  for (XmlCommand* s = x->children->children; s; s = s->next) {
    indexes.push_back(s->optValue("index", ""));
    EXPECT_EQ(s->optValue("index", "") == "16" ? "7" : "0", s->optValue("value", "")) << s->optValue("name", "");
  }
  EXPECT_EQ(Steps({"40", "39", "38", "37", "19", "18", "17", "16", "1"}), indexes);
  ASSERT_TRUE(x->findChild("applications"));
  expectReply(step(*c, "<restore-unmount/>"), "restore-mount", "OK");
  EXPECT_TRUE(c->closedByAgent());
  EXPECT_EQ(Steps({"scan", "prepare", "mountvols", "mountapps", "unmountvols", "postrestore", "files"}), steps());

  c = prepared("opname=\"mount\"", locations);
  expectReply(step(*c, "<restore-mount/>"), "restore-mount", "OK");
  ASSERT_TRUE(c->send("<restore-mount/>"));
  EXPECT_TRUE(c->closedByAgent());

  // The job itself unmounts the image: nothing of it is left to mount again after a
  // reboot, while a plain mount of the image keeps its record.
  for (const char* attrs : {"opname=\"mount\" backupname=\"IMGL\"", "opname=\"restore\" backupname=\"IMGL\""}) {
    c = prepared(attrs, locations);
    expectReply(step(*c, "<restore-mount/>"), "restore-mount", "OK");
    expectReply(step(*c, "<restore-unmount/>"), "restore-mount", "OK");
    EXPECT_TRUE(c->closedByAgent());
    for (const char* name : {"IMGL_restore-init", "IMGL_restore-prepare", "IMGL_restore-mount",
                             "IMGL_restore-mount_response"})
      EXPECT_FALSE(exists(saved(name))) << attrs << " " << name;
  }
  for (const auto& kept : {std::make_pair("opname=\"mount\" backupname=\"IMGM\"", ""),
                           std::make_pair("opname=\"mount\" migrateType=\"restore\" backupname=\"IMGM\"",
                                          locations.c_str())}) {
    c = prepared(kept.first, kept.second);
    expectReply(step(*c, "<restore-mount/>"), "restore-mount", "OK");
    EXPECT_TRUE(c->closedByAgent());
    for (const char* name : {"IMGM_restore-init", "IMGM_restore-prepare", "IMGM_restore-mount",
                             "IMGM_restore-mount_response"}) {
      EXPECT_TRUE(exists(saved(name))) << kept.first << " " << name;
      ::unlink(saved(name).c_str());
    }
  }
}

// A mount is kept for the re-mount after a reboot only as a whole: its commands and its
// reply. When the agent cannot keep them the mount still stands, the reply says that it
// will not come back after a reboot, and a mount kept earlier stays as it was.
TEST_F(RestorePhasesTest, MountThatCannotBeKeptForTheRemountSaysSo) {
  const char* const kinds[] = {"_restore-init", "_restore-prepare", "_restore-mount", "_restore-mount_response"};
  struct Case {
    const char* what;
    const char* blocked;  // a folder in the place of this saved file
    bool standing;        // an earlier mount of the image is kept
  };
  const Case cases[] = {
      {"nothing in the way", "", false},
      {"the reply's file", "_restore-mount_response", false},
      {"the prepare command's file", "_restore-prepare", false},
      {"the mount command's file, an earlier mount kept", "_restore-mount", true},
      {"the reply's file, an earlier mount kept", "_restore-mount_response", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string image = "IMGK";
    for (const char* kind : kinds) {
      ::rmdir(saved(image + kind).c_str());
      ::unlink(saved(image + kind).c_str());
      if (k.standing && kind != std::string(k.blocked)) writeFile(saved(image + kind), std::string("standing") + kind);
    }
    const bool blocked = *k.blocked != 0;
    if (blocked) {
      ASSERT_EQ(0, ::mkdir(saved(image + k.blocked).c_str(), 0700));
    }
    test_support::LogCapture log(KELDORA_WARN);
    std::unique_ptr<Client> c = prepared("opname=\"mount\" backupname=\"" + image + "\"");
    ASSERT_TRUE(c->send("<restore-mount/>"));
    const std::string body = c->next();
    XmlCommandPtr x(XmlCommand::deserialize(body));
    expectReply(x, "restore-mount", "OK");
    ASSERT_TRUE(x);
    EXPECT_TRUE(c->closedByAgent());
    ASSERT_TRUE(x->findChild("applications")) << body;
    const std::string warning = x->optValue("warningmessage", "");
    if (!blocked) {
      EXPECT_EQ("", warning);
      EXPECT_EQ(body, readFile(saved(image + "_restore-mount_response")));
      EXPECT_EQ("<restore-mount/>", readFile(saved(image + "_restore-mount")));
      continue;
    }
    EXPECT_NE(std::string::npos, warning.find("will not be mounted again after a reboot")) << body;
    EXPECT_TRUE(log.has("is not kept for the re-mount after a reboot")) << log.text();
    for (const char* kind : kinds) {
      if (kind == std::string(k.blocked)) continue;
      const std::string path = saved(image + kind);
      if (k.standing) {
        EXPECT_EQ(std::string("standing") + kind, readFile(path)) << kind;
      } else {
        // Commands without their reply would only be taken away by the next start.
        EXPECT_FALSE(exists(path)) << kind;
      }
    }
    ::rmdir(saved(image + k.blocked).c_str());
  }
}

// The mount stands once its OK has gone: its record for the re-mount is in place before
// the files that follow the reply, so that an agent that goes during the transfer does
// not undo, at its next start, a mount the appliance was told of.
TEST_F(RestorePhasesTest, MountIsKeptBeforeItsFilesFollow) {
  const std::string response = saved("IMGF_restore-mount_response");
  std::unique_ptr<Client> c = prepared("opname=\"mount\" backupname=\"IMGF\" policyoptions=\"files#a,b,c\"");
  expectReply(step(*c, "<restore-mount/>"), "restore-mount", "OK");
  EXPECT_EQ("c", c->next());
  EXPECT_TRUE(exists(response));
  for (const char* body : {"b", "a"}) EXPECT_EQ(body, c->next());
  EXPECT_TRUE(c->closedByAgent());
  EXPECT_TRUE(exists(response));
}

// The "post" and "final" scripts see the mounted volumes; a failing "final" script
// leaves the job without its final reply.
TEST_F(RestorePhasesTest, PostAndFinalScripts) {
  const std::string out = "/var/kdr/restore-phases.log";
  ::unlink(out.c_str());
  writeScript("phase.sh", "echo \"$KDR_PHASE $KDR_MOUNT_POINTS\" >> " + out + "\n");
  writeScript("fail.sh", "exit 4\n");
  std::unique_ptr<Client> c = prepared("opname=\"mount\"", "<scripts><script phase=\"post\" path=\"phase.sh\"/>"
                                                            "<script phase=\"final\" path=\"phase.sh\"/></scripts>");
  expectReply(step(*c, "<restore-mount/>"), "restore-mount", "OK");
  EXPECT_TRUE(c->closedByAgent());
  EXPECT_EQ("post /srv/data;\nfinal /srv/data;\n", readFile(out));

  ::unlink(out.c_str());
  c = prepared("opname=\"unmount\"", "<scripts><script phase=\"post\" path=\"phase.sh\"/>"
                                     "<script phase=\"final\" path=\"phase.sh\"/></scripts>");
  expectReply(step(*c, "<restore-unmount/>"), "restore-unmount", "OK");
  EXPECT_TRUE(c->closedByAgent());
  EXPECT_EQ("post \nfinal \n", readFile(out));

  // A failing script ends the job: after "post" without a final reply; after "final",
  // whose job has done its work, with a failed final reply that carries the script's error.
  for (const char* phase : {"post", "final"}) {
    c = prepared("opname=\"mount\"",
                 std::string("<scripts><script phase=\"") + phase + "\" path=\"fail.sh\"/></scripts>");
    ASSERT_TRUE(c->send("<restore-mount/>"));
    if (phase == std::string("final")) {
      XmlCommandPtr x = c->nextXml();
      ASSERT_TRUE(x) << phase;
      EXPECT_EQ("restore-mount", x->name);
      EXPECT_EQ("failed", x->optValue("value", "")) << x->serialize(true);
      EXPECT_NE("", x->optValue("errorcode", "")) << x->serialize(true);
      EXPECT_NE(std::string::npos, x->optValue("errormessage", "").find("'final' phase")) << x->serialize(true);
    }
    EXPECT_TRUE(c->closedByAgent()) << phase;
  }
  // With a cleanup to come, its own failure reply is the only one the appliance gets.
  c = prepared("opname=\"mount\" failOnMountError=\"true\" policyoptions=\"unmountvols-fail#7\"",
               "<scripts><script phase=\"final\" path=\"fail.sh\"/></scripts>");
  XmlCommandPtr x = step(*c, "<restore-mount/>");
  ASSERT_TRUE(x);
  EXPECT_EQ("failed", x->optValue("value", "")) << x->serialize(true);
  EXPECT_TRUE(c->closedByAgent()) << "a second final reply";
}

}  // namespace
