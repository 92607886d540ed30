// The "packagemgmt" job: a package that follows its request is kept only with the right
// length and HMAC; "validate" checks a stored package again and drops a bad one.

#include <boost/filesystem.hpp>

#include "zerizoze/agent/src/tests/AgentSessionTest.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("PackageMgmt.*");

namespace {

using namespace agent_session_test;

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

std::string failed(int code, const char* message) {
  return kDecl + "<packagemgmt errorcode=\"" + std::to_string(code) + "\" message=\"" + message +
         "\" value=\"failed\"/>";
}

std::string pkgPath(const std::string& type, const std::string& version, const std::string& name) {
  return dirs().pkgDir() + "/" + type + "/" + version + "/" + name;
}

std::string command(const std::string& op, const std::string& extra) {
  return "<packagemgmt opcode=\"" + op + "\" apptype=\"oracle\" version=\"1.2\" filename=\"p.pkg\" " + extra + "/>";
}

class PackageMgmt : public AgentSessionTest {
 protected:
  // Uploads `body` with the given size and hmac attributes; returns the reply.
  std::string upload(const std::string& body, const std::string& attrs) {
    auto c = request(command("upload", attrs));
    EXPECT_TRUE(c->send(body));
    return c->next();
  }
  // A good package gets no reply: the connection just closes.
  std::string validate(const std::string& hmac, bool expectReply) {
    auto c = request(command("validate", "hmac=\"" + hmac + "\""));
    const std::string reply = expectReply ? c->next() : "";
    if (!expectReply) {
      EXPECT_TRUE(c->closedByAgent());
    }
    return reply;
  }
};

TEST_F(PackageMgmt, UploadKeepsOnlyAPackageWithTheRightLengthAndHmac) {
  const std::string body = "package bytes\n\x01\x02";
  const std::string path = pkgPath("oracle", "1.2", "p.pkg");
  const std::string size = "size=\"" + std::to_string(body.size()) + "\" ";

  EXPECT_EQ(failed(5126, "Connector: The HMAC of the uploaded binary is incorrect"),
            upload(body, size + "hmac=\"" + hmacHex(body + "x") + "\""));
  EXPECT_FALSE(exists(path));
  // Another length than announced: a bad request, not a full disk.
  EXPECT_EQ(failed(5001, "Keldora Connector: Encountered non-parsable XML command"),
            upload(body, "size=\"3\" hmac=\"" + hmacHex(body) + "\""));
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(failed(5126, "Connector: The HMAC of the uploaded binary is incorrect"), upload(body, size));

  // Upper-case digits behind "0X" are the same digest.
  std::string upper = hmacHex(body);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(kDecl + "<packagemgmt value=\"OK\"/>", upload(body, size + "hmac=\" 0X" + upper + " \""));
  EXPECT_EQ(body, readFile(path));

  // A second upload replaces the stored file.
  const std::string other = "second";
  EXPECT_EQ(kDecl + "<packagemgmt value=\"OK\"/>",
            upload(other, "size=\"6\" hmac=\"" + hmacHex(other) + "\""));
  EXPECT_EQ(other, readFile(path));
}

TEST_F(PackageMgmt, RequestsRefusedBeforeAnythingIsCreated) {
  const std::string unknown = "Unknown error from PackageMgmtController::init";
  struct Case {
    std::string request;
    int code;
    std::string text;
  } cases[] = {
      {command("upload", "hmac=\"" + std::string(41, 'a') + "\""), 5123, unknown},
      {command("upload", "hmac=\"abc\""), 5123, unknown},
      {command("upload", "hmac=\"zz\""), 5123, unknown},
      {"<packagemgmt opcode=\"upload\" apptype=\"../x\" version=\"1\" filename=\"f\"/>", 5001, "Invalid XML syntax"},
      {"<packagemgmt opcode=\"upload\" apptype=\"\" version=\"1\" filename=\"f\"/>", 5001, "Invalid XML syntax"},
      {"<packagemgmt opcode=\"upload\" apptype=\"a\" version=\"..\" filename=\"f\"/>", 5001, "Invalid XML syntax"},
      {"<packagemgmt opcode=\"validate\" apptype=\"a\" version=\"1\" filename=\"a/b\"/>", 5001,
       "Invalid XML syntax"},
      {"<packagemgmt opcode=\"upload\" apptype=\"a\" version=\"1\"/>", 5001, "Invalid XML syntax"},
      {"<packagemgmt/>", 5039, "Missing opcode"},
      {"<packagemgmt opcode=\"Upload\"/>", 5040, "Unknown opcode"},
  };
  boost::filesystem::remove_all(dirs().pkgDir());
  std::vector<std::string> commands;
  for (const Case& c : cases) commands.push_back(c.request);
  const std::vector<std::string> got = replies(commands);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(agentError(cases[i].code, cases[i].text), got[i]) << cases[i].request;
  EXPECT_FALSE(exists(dirs().pkgDir()));
}

// At start the agent removes the files that unfinished receptions left, by their name: a
// package stored under such a name would be gone after the next restart.
TEST_F(PackageMgmt, NameOfAnUnfinishedReceptionIsRefused) {
  const std::string name = ".receiving-0123456789abcdef";
  const std::string body = "package";
  const std::string path = pkgPath("oracle", "1.2", name);
  auto c = request("<packagemgmt opcode=\"upload\" apptype=\"oracle\" version=\"1.2\" filename=\"" + name +
                   "\" size=\"7\" hmac=\"" + hmacHex(body) + "\"/>");
  c->send(body);
  EXPECT_EQ(agentError(5001, "Invalid XML syntax"), c->next());
  EXPECT_FALSE(exists(path));
}

TEST_F(PackageMgmt, ValidateChecksTheStoredPackage) {
  const std::string body = "stored package";
  const std::string path = pkgPath("oracle", "1.2", "p.pkg");
  Remove(path, 1 | 4);
  EXPECT_EQ(failed(5729, "Connector: Failed to find the package file on target for validation"),
            validate(hmacHex(body), true));

  ASSERT_EQ(kDecl + "<packagemgmt value=\"OK\"/>",
            upload(body, "size=\"" + std::to_string(body.size()) + "\" hmac=\"" + hmacHex(body) + "\""));
  validate(hmacHex(body), false);  // a good package: no reply
  EXPECT_TRUE(exists(path));

  // One flipped byte: refused and removed, so the next check finds nothing.
  std::string changed = body;
  changed[3] ^= 1;
  writeFile(path, changed);
  EXPECT_EQ(failed(5126, "Connector: The HMAC of the uploaded binary is incorrect"), validate(hmacHex(body), true));
  EXPECT_FALSE(exists(path));
}

TEST_F(PackageMgmt, ValidateKeepsAPackageItCannotRead) {
  const std::string path = pkgPath("oracle", "1.2", "p.pkg");
  Remove(path, 1 | 4);
  MakeDirectoryAll(path, 0755);  // a folder where the package should be: no HMAC
  EXPECT_EQ(failed(5125, "Connector: The HMAC of the uploaded binary could not be calculated"),
            validate(hmacHex("x"), true));
  EXPECT_TRUE(exists(path));
  Remove(path, 2);
}

TEST_F(PackageMgmt, VersionAnswersUnknown) {
  auto c = request("<packagemgmt opcode=\"version\"/>");
  EXPECT_EQ(kDecl + "<packagemgmt value=\"OK\" version=\"Unknown\"/>", c->next());
}

}  // namespace
