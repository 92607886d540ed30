// The "upload-start" job and the "upgrade" personality it starts: certificates go to
// the trust store, packages are installed by an upgrader copy of the agent through the
// packaging tools (stand-ins here), and the outcome lands in "connector.conf".

#include <sys/mount.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qrn/common/framework/ChildProcessLauncher.h"
#include "zerizoze/agent/src/tests/AgentSessionTest.h"
#include "zerizoze/agent/src/upload/UploadController.h"
#include "zerizoze/agent/src/upload/Upgrader.h"
#include "zerizoze/agent/src/upload/tests/StandIns.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("Upload.*:UpgradePersonality.*");

namespace {

using namespace agent_session_test;

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
const std::string kOk = kDecl + "<upload-finish value=\"OK\"/>";
const std::string kAgent = std::string(KDR_BINARY_DIR) + "/zerizoze/agent/src/zerizoze";

std::string failed(int code, const char* message) {
  return kDecl + "<upload-finish errorcode=\"" + std::to_string(code) + "\" message=\"" + message +
         "\" value=\"failed\"/>";
}

std::string conf() { return readFile(dirs().configDir() + "/connector.conf"); }

bool waitFor(const std::string& path, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A copy of the agent's program (across file systems).
bool copyProgram(const std::string& to) {
  writeFile(to, readFile(kAgent));
  return ::chmod(to.c_str(), 0755) == 0 && readFile(to).size() > 0;
}

// Runs the agent's program with the arguments; its exit status.
int runAgent(const std::vector<std::string>& args, std::string* output = nullptr) {
  ChildProcessLauncher launcher(args, "", "", nullptr, nullptr, nullptr);
  if (launcher.launchProcessAndWait(120) != ChildProcessLauncher::exited) return -1;
  if (output) *output = launcher.getStdOut();
  return launcher.getExitCode();
}

class Upload : public AgentSessionTest {
 protected:
  static void SetUpTestSuite() {
    ::setenv("KDR_TEST_TIMESCALE", "0.05", 1);
    if (!enterPrivateTmp()) return;
    AgentSessionTest::SetUpTestSuite();
    toolsReady_ = ready_ && standins::install(dirs().configDir());
  }

  void SetUp() override {
    AgentSessionTest::SetUp();
    if (!IsSkipped()) standins::reset();
  }

  std::string send(const std::string& cmd, const std::string& body) {
    auto c = request(cmd);
    EXPECT_TRUE(c->send(body));
    return c->next();
  }

  static std::string cmd(const std::string& name, const std::string& body, const std::string& extra = "") {
    return "<upload-start version=\"10.1.0.1\" filename=\"" + name + "\" hmac=\"" + hmacHex(body) + "\" size=\"" +
           std::to_string(body.size()) + "\" " + extra + "/>";
  }

  static inline bool toolsReady_ = false;
};

TEST_F(Upload, RequestErrorsAreAnsweredBeforeAnythingIsReceived) {
  const std::string unknown = "Unknown error from UploadController::init";
  struct Case {
    const char* request;
    int code;
    std::string text;
  } cases[] = {
      {"<upload-start filename=\"f\" hmac=\"00\" size=\"1\"/>", 5120, unknown},
      {"<upload-start version=\"1\" hmac=\"00\" size=\"1\"/>", 5121, unknown},
      {"<upload-start version=\"1\" filename=\"f\" size=\"1\"/>", 5122, unknown},
      {"<upload-start version=\"1\" filename=\"f\" hmac=\"abc\" size=\"1\"/>", 5123, unknown},
      {"<upload-start version=\"1\" filename=\"f\" hmac=\"00\"/>", 5124, unknown},
      {"<upload-start version=\"1\" filename=\"../x\" hmac=\"00\" size=\"1\"/>", 5001, "Invalid XML syntax"},
      {"<upload-start version=\"1\" filename=\"..\" hmac=\"00\" size=\"1\"/>", 5001, "Invalid XML syntax"},
  };
  std::vector<std::string> commands;
  for (const Case& c : cases) commands.push_back(c.request);
  const std::vector<std::string> got = replies(commands);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(agentError(cases[i].code, cases[i].text), got[i]) << cases[i].request;
  EXPECT_FALSE(exists(dirs().installOptDir() + "/x"));
}

TEST_F(Upload, CertificateGoesToTheTrustStore) {
  // A fresh install: no trust store yet.
  const std::string trusted = dirs().installDir() + "/certs/trusted";
  boost::system::error_code ec;
  boost::filesystem::remove_all(dirs().installDir() + "/certs", ec);
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(kOk, send(cmd("appliance.pem", pem, "components=\"certificate\""), pem));
  EXPECT_EQ(pem, readFile(trusted + "/appliance.pem"));
  struct stat st;
  ASSERT_EQ(::stat(trusted.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(exists(dirs().uploadDir() + "/appliance.pem"));
  EXPECT_EQ(std::string::npos, conf().find("UpgradeVersion"));

  // A move that fails is reported and leaves nothing in the upload folder.
  MakeDirectoryAll(trusted + "/busy.pem/inside", 0755);
  EXPECT_EQ(failed(5127, "Connector: Failed to open the upgrade file for writing"),
            send(cmd("busy.pem", pem, "components=\"certificate\""), pem));
  EXPECT_FALSE(exists(dirs().uploadDir() + "/busy.pem"));
}

// A failed upload removes only what it received: a file of the same name stays as it was.
TEST_F(Upload, BadUploadsAreRemovedAndChangeNoConfiguration) {
  KeldoraSingleton<ConnectorConfig>::ref().set(ConnectorConfig::UPGRADE_VERSION, "9.9.9");
  MakeDirectoryAll(dirs().uploadDir(), 0755);
  writeFile(dirs().uploadDir() + "/pkg.bin", "verified earlier");
  const std::string body = "agent package";
  std::string wrong = cmd("pkg.bin", body);
  wrong.replace(wrong.find("hmac=\"") + 6, 2, "00");
  EXPECT_EQ(failed(5126, "Connector: The HMAC of the uploaded binary is incorrect"), send(wrong, body));
  // A body of another length than announced is the request's fault; a full disk is not.
  const std::string badRequest = failed(5001, "Keldora Connector: Encountered non-parsable XML command");
  EXPECT_EQ(badRequest, send(cmd("pkg.bin", body + "!"), body));
  EXPECT_EQ(badRequest, send(cmd("pkg.bin", body.substr(1)), body));
  EXPECT_EQ(badRequest, send(cmd("pkg.bin", ""), body));
  // A full disk: a small file system over the folder for the while (the file there stays
  // underneath).
  const std::string full = dirs().uploadDir();
  ASSERT_EQ(0, ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=8k,mode=0755")) << strerror(errno);
  const std::string big(256 * 1024, 'p');
  EXPECT_EQ(failed(5128, "Connector: Failed to send the connector installer because the disk is full"),
            send(cmd("pkg.bin", big), big));
  EXPECT_EQ(0, std::distance(boost::filesystem::directory_iterator(full), boost::filesystem::directory_iterator()));
  ::umount2(full.c_str(), MNT_DETACH);
  EXPECT_EQ("verified earlier", readFile(dirs().uploadDir() + "/pkg.bin"));
  EXPECT_EQ(1, std::distance(boost::filesystem::directory_iterator(dirs().uploadDir()),
                             boost::filesystem::directory_iterator()));
  ::unlink((dirs().uploadDir() + "/pkg.bin").c_str());
  EXPECT_NE(std::string::npos, conf().find("UpgradeVersion = 9.9.9")) << conf();
  KeldoraSingleton<ConnectorConfig>::ref().remove(ConnectorConfig::UPGRADE_VERSION);
}

TEST_F(Upload, PackageIsInstalledByTheUpgraderCopy) {
  if (!toolsReady_) GTEST_SKIP() << "needs an overlay mount for the packaging stand-ins";
  // The agent's program as the daemon would have been started from.
  const std::string bin = dirs().installOptDir() + "/bin";
  MakeDirectoryAll(bin, 0755);
  ASSERT_TRUE(copyProgram(bin + "/zerizoze"));
  dirs().setExecutableName(bin + "/zerizoze");
  KeldoraSingleton<ConnectorConfig>::ref().set(ConnectorConfig::UPGRADE_CODE, 5129);

  const std::string name = "hyx agent's.pkg";  // a blank and a quote reach pkgadd unchanged
  const std::string body = "new agent package";
  // The upgrader's own copy, out of reach of later uploads of the same name.
  const std::string package = dirs().installOptDir() + "/upgrade/" + name;
  EXPECT_EQ(kOk, send(cmd(name, body), body));
  EXPECT_FALSE(exists(dirs().uploadDir() + "/" + name));
  EXPECT_EQ(body, readFile(package));
  EXPECT_NE(std::string::npos, conf().find("UpgradeVersion = 10.1.0.1")) << conf();
  EXPECT_EQ(std::string::npos, conf().find("UpgradeCode")) << conf();
  EXPECT_FALSE(exists(standins::stateDir() + "/pkginfo.args"));  // not before the wait

  ASSERT_TRUE(waitFor(standins::stateDir() + "/pkgadd.args", 60));
  for (int i = 0; i < 600 && conf().find("UpgradeCode") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string admin = dirs().configDir() + "/admin";
  EXPECT_EQ("-x\nhyxagent.*\n", standins::args("pkginfo"));
  EXPECT_EQ("-nv\n-a\n" + admin + "\nhyxagent.*\n", standins::args("pkgrm"));
  EXPECT_EQ("-v\n-G\n-a\n" + admin + "\n-d\n" + package + "\nhyxagent\n", standins::args("pkgadd"));
  EXPECT_EQ(Upgrader::scriptText(admin, package), readFile(standins::stateDir() + "/pkginfo.script"));
  EXPECT_EQ(Upgrader::adminFileText(), readFile(standins::stateDir() + "/pkgrm.admin"));
  EXPECT_EQ("555\n", readFile(standins::stateDir() + "/pkginfo.mode"));

  const std::string c = conf();
  EXPECT_NE(std::string::npos, c.find("UpgradeCode = 0")) << c;
  EXPECT_NE(std::string::npos, c.find("UpgradeDate = ")) << c;
  EXPECT_EQ(std::string::npos, c.find("UpgradeVersion")) << c;
  EXPECT_EQ(std::string::npos, c.find("UpgradeError")) << c;
  for (const std::string& gone : {admin, dirs().configDir() + "/pkgupgrade.sh", std::string(Upgrader::MARKER_FILE),
                                  package, bin + "/upgrader_zerizoze"})
    EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_TRUE(exists(dirs().logDir() + "/upgrade.log"));
}

// Started by its bare name, the agent was found through PATH: the upgrader copy is made
// from that same program, not from a file of that name in the folder it was started in.
TEST_F(Upload, AgentStartedByItsBareNameIsCopiedFromWhereThePathFoundIt) {
  if (!toolsReady_) GTEST_SKIP() << "needs an overlay mount for the packaging stand-ins";
  const std::string bin = dirs().installOptDir() + "/bin";
  MakeDirectoryAll(bin, 0755);
  ASSERT_TRUE(copyProgram(bin + "/zerizoze"));
  const std::string package = "/var/kdr/agent.pkg";
  writeFile(package, "pkg");
  const char* path = std::getenv("PATH");
  const std::string oldPath = path ? path : "";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  dirs().setExecutableName("zerizoze");
  KeldoraSingleton<ConnectorConfig>::ref().remove(ConnectorConfig::UPGRADE_CODE);

  EXPECT_EQ(0, UploadController::upgradeFunction(package));
  ASSERT_TRUE(waitFor(standins::stateDir() + "/pkgadd.args", 60));
  for (int i = 0; i < 600 && conf().find("UpgradeCode") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_NE(std::string::npos, conf().find("UpgradeCode = 0")) << conf();
  EXPECT_FALSE(exists(bin + "/upgrader_zerizoze"));
  EXPECT_FALSE(exists("upgrader_zerizoze"));
  dirs().setExecutableName(bin + "/zerizoze");
}

class UpgradePersonality : public Upload {};

TEST_F(UpgradePersonality, CommandLineErrors) {
  const std::string logs = "/var/kdr/upgrade-logs";
  const std::string program = "/var/kdr/upgrader_copy";
  ASSERT_TRUE(copyProgram(program));
  EXPECT_EQ(1, runAgent({kAgent, "upgrade", logs, dirs().configDir()}));
  EXPECT_FALSE(exists(logs + "/upgrade.log"));
  EXPECT_EQ(3, runAgent({program, "upgrade", logs, "/var/kdr/no-conf", "/var/kdr/none.pkg"}));
  EXPECT_EQ(4, runAgent({program, "upgrade", logs, dirs().configDir(), "/var/kdr/none.pkg"}));
  // A program path that names nothing, as argument 0 of the real program.
  EXPECT_EQ(2, runAgent({"/bin/bash", "-c", "exec -a /var/kdr/no-program \"$0\" \"$@\"", kAgent, "upgrade", logs,
                         dirs().configDir(), "/var/kdr/none.pkg"}));
  const std::string log = readFile(logs + "/upgrade.log");
  EXPECT_NE(std::string::npos, log.find("Installer binary file '/var/kdr/none.pkg' does not exist")) << log;
  EXPECT_NE(std::string::npos, log.find("Configuration directory '/var/kdr/no-conf' does not exist")) << log;
  EXPECT_NE(std::string::npos, log.find("Upgrader binary file '/var/kdr/no-program' does not exist")) << log;
  EXPECT_TRUE(exists(program));  // nothing is removed before the options are valid
}

TEST_F(UpgradePersonality, FailedInstallIsRecordedOnOneLineAndTheMarkerLinkIsNotFollowed) {
  if (!toolsReady_) GTEST_SKIP() << "needs an overlay mount for the packaging stand-ins";
  const std::string program = "/var/kdr/upgrader_copy";
  const std::string package = "/var/kdr/agent.pkg";
  const std::string victim = "/var/kdr/victim";
  ASSERT_TRUE(copyProgram(program));
  writeFile(package, "pkg");
  writeFile(victim, "keep me");
  Remove(Upgrader::MARKER_FILE, 1 | 4);
  ASSERT_EQ(0, ::symlink(victim.c_str(), Upgrader::MARKER_FILE));
  standins::setStatus("pkginfo", 1);

  EXPECT_EQ(0, runAgent({program, "upgrade", dirs().logDir(), dirs().configDir(), package}));
  EXPECT_EQ("keep me", readFile(victim));
  EXPECT_FALSE(exists(Upgrader::MARKER_FILE));
  EXPECT_FALSE(exists(program));
  EXPECT_FALSE(exists(package));
  EXPECT_FALSE(exists(standins::stateDir() + "/pkgrm.args"));
  const std::string c = conf();
  EXPECT_NE(std::string::npos, c.find("UpgradeCode = 5129")) << c;
  EXPECT_NE(std::string::npos,
            c.find("UpgradeError = Check whether hyxagent is installed.. pkginfo ran hyxagent is not installed. \n"))
      << c;
}

// An installer that draws its progress with carriage returns, or writes a NUL, still has
// its words recorded: on one line, as every other output.
TEST_F(UpgradePersonality, FailedInstallOutputWithCarriageReturnsOrNulIsRecorded) {
  if (!toolsReady_) GTEST_SKIP() << "needs an overlay mount for the packaging stand-ins";
  const std::string program = "/var/kdr/upgrader_copy";
  const std::string package = "/var/kdr/agent.pkg";
  for (const std::string& out : {std::string("10%\r50%\r100%\n"), std::string("bad\0byte\n", 9)}) {
    standins::reset();
    ASSERT_TRUE(copyProgram(program));
    writeFile(package, "pkg");
    standins::setStatus("pkginfo", 1);
    standins::setOutput("pkginfo", out);
    KeldoraSingleton<ConnectorConfig>::ref().remove(ConnectorConfig::UPGRADE_ERROR);
    EXPECT_EQ(0, runAgent({program, "upgrade", dirs().logDir(), dirs().configDir(), package}));
    const std::string c = conf();
    EXPECT_NE(std::string::npos, c.find("UpgradeCode = 5129")) << c;
    EXPECT_NE(std::string::npos, c.find("UpgradeError = Check whether hyxagent is installed.. pkginfo ran ")) << c;
  }
}

// The agent runs in the folder it was started from, and so does its upgrader: a file
// there named like an instance of the package (the package it was installed from, say)
// must not take the instance pattern's place among the tools' arguments.
TEST_F(UpgradePersonality, InstancePatternReachesTheToolsWhateverTheFolder) {
  if (!toolsReady_) GTEST_SKIP() << "needs an overlay mount for the packaging stand-ins";
  const std::string program = "/var/kdr/upgrader_copy";
  const std::string package = "/var/kdr/agent.pkg";
  const std::string folder = "/var/kdr/started-here";
  ASSERT_TRUE(copyProgram(program));
  writeFile(package, "pkg");
  MakeDirectoryAll(folder, 0755);
  writeFile(folder + "/hyxagent.pkg", "the package it was installed from");
  EXPECT_EQ(0, runAgent({"/bin/sh", "-c", "cd " + folder + " && exec \"$0\" \"$@\"", program, "upgrade",
                         dirs().logDir(), dirs().configDir(), package}));
  const std::string admin = dirs().configDir() + "/admin";
  EXPECT_EQ("-x\nhyxagent.*\n", standins::args("pkginfo"));
  EXPECT_EQ("-nv\n-a\n" + admin + "\nhyxagent.*\n", standins::args("pkgrm"));
  EXPECT_NE(std::string::npos, conf().find("UpgradeCode = 0")) << conf();
}

// The agent starts its upgrader with output into a pipe that nobody reads once the launch
// is done. With no log to write to, the upgrader's lines go there: it must go on and
// install, and record the outcome.
TEST_F(UpgradePersonality, UpgraderWithoutLogOrReaderStillInstalls) {
  if (!toolsReady_) GTEST_SKIP() << "needs an overlay mount for the packaging stand-ins";
  const std::string program = "/var/kdr/upgrader_copy";
  const std::string package = "/var/kdr/agent.pkg";
  const std::string logs = "/var/kdr/unusable-logs";
  const std::string status = "/var/kdr/upgrader.status";
  ASSERT_TRUE(copyProgram(program));
  writeFile(package, "pkg");
  MakeDirectoryAll(logs + "/upgrade.log", 0755);  // no log file can be opened there
  Remove(status, 1 | 4);
  KeldoraSingleton<ConnectorConfig>::ref().remove(ConnectorConfig::UPGRADE_CODE);
  // The reader of the upgrader's output ends before the upgrader writes.
  EXPECT_EQ(0, runAgent({"/bin/sh", "-c", "(sleep 1; \"$0\" \"$@\" 2>&1; echo $? > " + status + ") | true", program,
                         "upgrade", logs, dirs().configDir(), package}));
  ASSERT_TRUE(waitFor(status, 60));
  for (int i = 0; i < 100 && readFile(status).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ("0\n", readFile(status));
  EXPECT_NE(std::string::npos, conf().find("UpgradeCode = 0")) << conf();
  EXPECT_FALSE(exists(package));
  boost::filesystem::remove_all(logs);
}

TEST_F(UpgradePersonality, TheInstalledProgramRunByHandIsKept) {
  if (!toolsReady_) GTEST_SKIP() << "needs an overlay mount for the packaging stand-ins";
  const std::string program = "/var/kdr/zerizoze";
  const std::string package = "/var/kdr/agent.pkg";
  ASSERT_TRUE(copyProgram(program));
  writeFile(package, "pkg");
  standins::setStatus("pkginfo", 1);
  EXPECT_EQ(0, runAgent({program, "upgrade", dirs().logDir(), dirs().configDir(), package}));
  EXPECT_TRUE(exists(program));
  EXPECT_FALSE(exists(package));
}

}  // namespace
