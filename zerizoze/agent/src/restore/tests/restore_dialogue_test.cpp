// The "restore-init" job through a real connection: the request and its saved copies,
// configuration files, the "restore-prepare" exchange, the command that fixes the
// operation, wrong commands and the super scripts.

#include "zerizoze/agent/src/restore/tests/RestoreDialogue.h"

// These need root: a private mount namespace.
KDR_ROOT_TESTS("RestoreDialogueTest.*");

namespace {

using namespace agent_session_test;
using namespace restore_dialogue;

TEST_F(RestoreDialogueTest, RefusedRequests) {
  const std::string missing = agentError(5032, "Missing jobname");
  EXPECT_EQ(std::vector<std::string>({missing, missing, missing, missing}),
            replies({"<restore-init/>", "<restore-init jobname=\"\"/>", "<restore-init jobname=\"a/b\"/>",
                     "<restore-init jobname=\"..\"/>"}));
}

TEST_F(RestoreDialogueTest, MountDialogueSavesItsCommands) {
  const std::string text = init("opname=\"mount\" backupname=\"IMG1\"");
  std::unique_ptr<Client> c = request(text);
  expectReply(c->nextXml(), "restore-init", "OK");
  EXPECT_EQ(text, readFile(saved("IMG1_restore-init")));
  struct stat st;
  ASSERT_EQ(0, ::stat(saved("IMG1_restore-init").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  expectReply(step(*c, prepare()), "restore-prepare", "OK");
  EXPECT_EQ(prepare(), readFile(saved("IMG1_restore-prepare")));
  // Nothing of the image is mounted: no volume set names its LUN.
  expectReply(step(*c, "<restore-mount/>"), "restore-mount", "failed", "5068");
  EXPECT_TRUE(c->closedByAgent());
  EXPECT_EQ("<restore-mount/>", readFile(saved("IMG1_restore-mount")));
  EXPECT_FALSE(exists(saved("IMG1_restore-mount_response")));
}

// A mount of an image whose earlier mount stands keeps that mount's commands until it
// replies OK itself: a failed one leaves them for the re-mount after a reboot.
TEST_F(RestoreDialogueTest, FailedMountOfAMountedImageKeepsItsSavedCommands) {
  const char* const kinds[] = {"_restore-init", "_restore-prepare", "_restore-mount", "_restore-mount_response"};
  for (const char* k : kinds) writeFile(saved(std::string("IMG9") + k), std::string("standing") + k);
  std::unique_ptr<Client> c = request(init("opname=\"mount\" backupname=\"IMG9\""));
  expectReply(c->nextXml(), "restore-init", "OK");
  expectReply(step(*c, prepare()), "restore-prepare", "OK");
  expectReply(step(*c, "<restore-mount/>"), "restore-mount", "failed", "5068");
  EXPECT_TRUE(c->closedByAgent());
  for (const char* k : kinds) EXPECT_EQ(std::string("standing") + k, readFile(saved(std::string("IMG9") + k))) << k;
}

TEST_F(RestoreDialogueTest, RequestsThatAreNotKept) {
  for (const std::string& attrs :
       {std::string("opname=\"mount\" backupname=\"IMG2\" policyoptions=\"quorvanetype#log\""),
        std::string("opname=\"mount\" backupname=\"IMG2\" rebootRemount=\"true\""),
        std::string("opname=\"unmount\" backupname=\"IMG2\"")}) {
    std::unique_ptr<Client> c = request(init(attrs));
    expectReply(c->nextXml(), "restore-init", "OK");
    expectReply(step(*c, prepare()), "restore-prepare", "OK");
    c->close();
    EXPECT_FALSE(exists(saved("IMG2_restore-init"))) << attrs;
    EXPECT_FALSE(exists(saved("IMG2_restore-prepare"))) << attrs;
  }
}

TEST_F(RestoreDialogueTest, ConfigurationFiles) {
  struct Case {
    const char* what;
    std::vector<File> files;
    std::vector<std::string> bodies;  // sent after the request
    const char* code;
    std::vector<std::string> stored;  // names found in the job folder afterwards
  } cases[] = {
      {"indexes 1 and 3", {{"a.txt", "abc", "1"}, {"c.txt", "xyz", "3"}}, {"abc", "xyz"}, "5033", {"a.txt"}},
      {"wrong length", {{"a.txt", "abc", "", "4"}}, {"abc"}, "5034", {}},
      {"wrong checksum", {{"a.txt", "abc", "", "", "12345"}}, {"abc"}, "5035", {}},
      {"no checksum", {{"a.txt", "abc", "", "", "0"}}, {"abc"}, "", {"a.txt"}},
      {"not a file name", {{"a/b", "abc"}}, {"abc"}, "5191", {}},
      {"length 0 ignored", {{"z.txt", "", "", "0"}}, {}, "", {}},
      {"too large", {{"big", "abc", "", "99999999999"}}, {}, "5034", {}},
      // The second would be written over the first, which the job hands on under that name.
      {"one name twice", {{"a.txt", "abc"}, {"a.txt", "xyzw"}}, {"abc", "xyzw"}, "5191", {"a.txt"}},
  };
  for (const Case& k : cases) {
    const std::string cmd = "rm -rf '" + saved("R1") + "'";
    ASSERT_EQ(0, ::system(cmd.c_str()));
    std::unique_ptr<Client> c = request(init("opname=\"mount\"", announce(k.files)));
    for (const std::string& b : k.bodies) ASSERT_TRUE(c->send(b));
    XmlCommandPtr x = c->nextXml();
    if (*k.code) {
      expectReply(x, "restore-init", "failed", k.code);
      EXPECT_TRUE(c->closedByAgent()) << k.what;
    } else {
      expectReply(x, "restore-init", "OK");
      c->close();
    }
    for (const std::string& name : k.stored) {
      // What the job folder holds under a name is what was announced first under it.
      const auto first = std::find_if(k.files.begin(), k.files.end(), [&](const File& f) { return f.name == name; });
      ASSERT_NE(k.files.end(), first) << k.what;
      EXPECT_EQ(first->data, readFile(saved("R1/" + name))) << k.what << " " << name;
    }
    if (k.stored.empty()) {
      EXPECT_FALSE(exists(saved("R1/a.txt"))) << k.what;
    }
  }
  // A re-mount after a reboot takes its files from the folder and reads nothing; a name
  // its saved request announces twice is read once.
  MakeDirectoryAll(saved("R1"), 0755);
  writeFile(saved("R1/a.txt"), "abc");
  std::unique_ptr<Client> c = request(
      init("opname=\"mount\" rebootRemount=\"true\"", announce({{"a.txt", "abc"}, {"gone.txt", "x"}, {"a.txt", "abc"}})));
  expectReply(c->nextXml(), "restore-init", "OK");
  expectReply(step(*c, prepare()), "restore-prepare", "OK");
}

TEST_F(RestoreDialogueTest, WrongCommands) {
  // Another command than "restore-prepare" is answered by a failed "restore-prepare".
  std::unique_ptr<Client> c = request(init("opname=\"mount\" backupname=\"IMG3\""));
  expectReply(c->nextXml(), "restore-init", "OK");
  expectReply(step(*c, "<restore-mount/>"), "restore-prepare", "failed", "5027");
  EXPECT_TRUE(c->closedByAgent());
  EXPECT_FALSE(exists(saved("IMG3_restore-mount")));

  // After the preparation an unknown command gets no reply and is not kept.
  c = request(init("opname=\"mount\" backupname=\"IMG4\""));
  expectReply(c->nextXml(), "restore-init", "OK");
  expectReply(step(*c, prepare()), "restore-prepare", "OK");
  ASSERT_TRUE(c->send("<restore-bogus/>"));
  EXPECT_TRUE(c->closedByAgent());
  EXPECT_FALSE(exists(saved("IMG4_restore-bogus")));
}

TEST_F(RestoreDialogueTest, RecoverFilesAndTargetPath) {
  std::unique_ptr<Client> c = request(init("opname=\"recoverfiles\""));
  expectReply(c->nextXml(), "restore-init", "OK");
  expectReply(step(*c, prepare()), "restore-prepare", "OK");
  c->close();

  c = request(init("opname=\"restore\" targetPath=\"/nonexistent/x\""));
  XmlCommandPtr x = c->nextXml();
  expectReply(x, "restore-init", "failed", "5669");
  if (x) {
    EXPECT_EQ("Failed to find the target mountpoint to restore MongoDB Application.", x->optValue("message", ""));
  }
}

// A service that claims no volume set is stopped and dropped: the application
// preparation no longer asks it, so its failure never comes.
TEST_F(RestoreDialogueTest, ServiceWithoutVolumeSetsIsDropped) {
  testrestore::journal().clear();
  std::unique_ptr<Client> c = request(init("opname=\"unmount\" policyoptions=\"prepare#5100\""));
  expectReply(c->nextXml(), "restore-init", "OK");
  expectReply(step(*c, prepare()), "restore-prepare", "OK");
  expectReply(step(*c, "<restore-unmount/>"), "restore-unmount", "OK");
  EXPECT_TRUE(c->closedByAgent());
  EXPECT_EQ(std::vector<std::string>({"init sets=0"}), testrestore::journal().entries());
}

TEST_F(RestoreDialogueTest, SuperScripts) {
  const std::string out = "/var/kdr/restore-env.log", aborted = "/var/kdr/restore-abort.log";
  ::unlink(out.c_str());
  ::unlink(aborted.c_str());
  writeScript("env.sh", "env | sort > " + out + "\n");
  writeScript("fail.sh", "exit 3\n");
  writeScript("abort.sh", "echo \"$KDR_PHASE\" > " + aborted + "\n");
  const std::string options = "<provisioning-options><FOO>bar</FOO><LD_PRELOAD>/tmp/x.so</LD_PRELOAD>"
                              "</provisioning-options>";
  std::unique_ptr<Client> c =
      request(init("opname=\"mount\"", options + "<scripts><script phase=\"init\" path=\"env.sh\"/></scripts>"));
  expectReply(c->nextXml(), "restore-init", "OK");
  const std::string env = readFile(out);
  for (const char* line : {"KDR_JOBTYPE=mount\n", "KDR_JOBNAME=R1\n", "KDR_PHASE=init\n", "FOO=bar\n"})
    EXPECT_NE(std::string::npos, env.find(line)) << line << env;
  EXPECT_EQ(std::string::npos, env.find("KDR_MOUNT_POINTS")) << env;
  EXPECT_EQ(std::string::npos, env.find("LD_PRELOAD")) << env;
  c->close();

  c = request(init("opname=\"unmount\"", "<scripts><script phase=\"init\" path=\"env.sh\"/></scripts>"));
  expectReply(c->nextXml(), "restore-init", "OK");
  EXPECT_NE(std::string::npos, readFile(out).find("KDR_MOUNT_POINTS=")) << readFile(out);
  c->close();

  // A failing "init" script: no reply, the connection closes, "abort" runs.
  c = request(init("opname=\"mount\"", "<scripts><script phase=\"init\" path=\"fail.sh\"/>"
                                       "<script phase=\"abort\" path=\"abort.sh\"/></scripts>"));
  EXPECT_TRUE(c->closedByAgent());
  ASSERT_TRUE(waitFor(aborted));
  EXPECT_EQ("abort\n", readFile(aborted));

  // A mount whose final reply says "failed" has failed: "abort" runs after that reply.
  ::unlink(aborted.c_str());
  c = request(init("opname=\"mount\"", "<scripts><script phase=\"abort\" path=\"abort.sh\"/></scripts>"));
  expectReply(c->nextXml(), "restore-init", "OK");
  expectReply(step(*c, prepare()), "restore-prepare", "OK");
  expectReply(step(*c, "<restore-mount/>"), "restore-mount", "failed", "5068");
  EXPECT_TRUE(c->closedByAgent());
  ASSERT_TRUE(waitFor(aborted));
  EXPECT_EQ("abort\n", readFile(aborted));

  // The connection ends while the job waits for "restore-prepare": the job fails and
  // "abort" runs.
  ::unlink(aborted.c_str());
  c = request(init("opname=\"mount\"", "<scripts><script phase=\"abort\" path=\"abort.sh\"/></scripts>"));
  expectReply(c->nextXml(), "restore-init", "OK");
  c->close();
  ASSERT_TRUE(waitFor(aborted));
  EXPECT_EQ("abort\n", readFile(aborted));
}

}  // namespace
