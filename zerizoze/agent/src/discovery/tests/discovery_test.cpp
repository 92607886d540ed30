// The "discover" job: request words, the SAP exclusion file, the reply built by hand as
// the restore job does, and whole jobs over real TLS with stand-in providers.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "framework/src/DiscoveryService.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/ServiceProviderManager.h"
#include "framework/src/entity/Application.h"
#include "framework/src/entity/Host.h"
#include "providers/oracle/host/ASMInstance.h"
#include "providers/oracle/host/OracleInstance.h"
#include "qrn/common/config/QRNErrors.h"
#include "qrn/common/utils/KdrError.h"
#include "zerizoze/agent/src/JobDispatcher.h"
#include "zerizoze/agent/src/discovery/DiscoveryController.h"
#include "zerizoze/agent/src/tests/AgentSessionTest.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("Discovery.*:DiscoveryJob.*");

namespace {

using agent_session_test::AgentSessionTest;

// Prefix for the tests that compare a reply as raw text; the tests that go through ask() parse the
// reply and never see it.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

TEST(DiscoveryWords, LevelsAndWhatProvidersAreAsked) {
  struct Case {
    const char* word;
    DiscoveryController::LEVEL level;
    DiscoveryService::DISCOVERY_LEVEL provider;
  } cases[] = {
      {"wide", DiscoveryController::WIDE, DiscoveryService::WIDE},
      {"deep", DiscoveryController::DEEP, DiscoveryService::DEEP},
      {"authenticate", DiscoveryController::AUTHENTICATE, DiscoveryService::AUTHENTICATE},
      {"appvols", DiscoveryController::APPVOLS, DiscoveryService::APPVOLs},
      {"simple", DiscoveryController::SIMPLE, DiscoveryService::SIMPLE},
  };
  // Each row is checked in three directions: word to level, level back to the same word, and level
  // to what the providers are asked for.
  for (const Case& c : cases) {
    // Starting at WIDE means that in the "wide" row only the true return shows the word was
    // recognised; in the other rows the level has to change as well.
    DiscoveryController::LEVEL level = DiscoveryController::WIDE;
    EXPECT_TRUE(DiscoveryController::parseLevel(c.word, level)) << c.word;
    EXPECT_EQ(c.level, level) << c.word;
    EXPECT_STREQ(c.word, DiscoveryController::levelWord(c.level));
    EXPECT_EQ(c.provider, DiscoveryController::providerLevel(c.level)) << c.word;
  }
  // A different case, a leading blank, no word at all and a longer word are all refused. The level
  // starts as DEEP, so the second check shows that a refused word leaves the caller's variable
  // untouched.
  for (const char* word : {"Wide", "WIDE", "", " wide", "deeper"}) {
    DiscoveryController::LEVEL level = DiscoveryController::DEEP;
    EXPECT_FALSE(DiscoveryController::parseLevel(word, level)) << word;
    EXPECT_EQ(DiscoveryController::DEEP, level) << word;
  }
  EXPECT_STREQ("authenticate", DiscoveryController::levelWord(static_cast<DiscoveryController::LEVEL>(9)));
  EXPECT_EQ(DiscoveryService::AUTHENTICATE, DiscoveryController::providerLevel(static_cast<DiscoveryController::LEVEL>(9)));
}

// Three codes are told apart: 5001 for an empty request, 5003 for text that does not parse or has
// no level, and 5004 for a level word that is not known. WIDE in the refused rows is the level a
// new controller starts with.
TEST(DiscoveryWords, RequestValidation) {
  struct Case {
    const char* request;
    int code;
    DiscoveryController::LEVEL level;
    bool appsOff;
  } cases[] = {
      {"", 5001, DiscoveryController::WIDE, false},
      {"not xml", 5003, DiscoveryController::WIDE, false},
      {"<discover/>", 5003, DiscoveryController::WIDE, false},
      {"<discover level=\"\"/>", 5003, DiscoveryController::WIDE, false},
      {"<discover level=\"Wide\"/>", 5004, DiscoveryController::WIDE, false},
      {"<discover level=\"simple\"/>", 0, DiscoveryController::SIMPLE, false},
      {"<discover level=\"deep\" appdiscovery=\"FALSE\"/>", 0, DiscoveryController::DEEP, true},
      {"<discover level=\"appvols\" appdiscovery=\"False\"/>", 0, DiscoveryController::APPVOLS, true},
      {"<discover level=\"authenticate\" appdiscovery=\"no\"/>", 0, DiscoveryController::AUTHENTICATE, false},
      {"<discover level=\"wide\" appdiscovery=\"\"/>", 0, DiscoveryController::WIDE, false},
  };
  for (const Case& c : cases) {
    // A new controller for each row, so that neither the level nor the options of an earlier
    // request can satisfy the checks of a later one.
    DiscoveryController d(nullptr);
    EXPECT_EQ(c.code, d.validateInput(c.request)) << c.request;
    EXPECT_EQ(c.level, d.getLevel()) << c.request;
    // "FALSE" and "False" both turn application discovery off; "no" and an empty value leave it
    // on.
    EXPECT_EQ(c.appsOff, d.disableAppDiscovery()) << c.request;
    // An accepted request is kept whole as the options, which is the text the providers receive
    // later; a refused one leaves the options empty.
    EXPECT_EQ(c.code == 0 ? std::string(c.request) : std::string(), d.getOptions()) << c.request;
  }
}

// The first colon ends the type, so "filesystem:/a:b" gives the path "/a:b". Blanks, tabs and line
// ends are trimmed from both halves, and a line with either half empty is not an exclusion. The
// type keeps its case, and a word such as "Other" is taken too.
TEST(DiscoveryWords, ExclusionFileLines) {
  struct Case {
    const char* line;
    bool taken;
    const char* type;
    const char* path;
  } cases[] = {
      {"FileSystem : /srv/data ", true, "FileSystem", "/srv/data"},
      {"\tNFS:/nope\r\n", true, "NFS", "/nope"},
      {"filesystem:/a:b", true, "filesystem", "/a:b"},
      {"Other :  /x  ", true, "Other", "/x"},
      {"# FileSystem:/srv/data", false, "", ""},
      {"  # c", false, "", ""},
      {"", false, "", ""},
      {" \t\r\n", false, "", ""},
      {"a line without a colon", false, "", ""},
      {" : /nothing", false, "", ""},
      {"NFS :  ", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string type, path;
    EXPECT_EQ(c.taken, DiscMetadataSynthesizer::parseExclusionLine(c.line, type, path)) << c.line;
    // For a line that is not taken only the return value is fixed; what type and path hold then is
    // not checked.
    if (!c.taken) continue;
    EXPECT_EQ(c.type, type) << c.line;
    EXPECT_EQ(c.path, path) << c.line;
  }
}

// The mask has one star for each character, so "s3cr" becomes four stars and "x" one. An attribute
// whose name merely ends in "password" is masked as well, while the application's name stays
// readable.
TEST(DiscoveryWords, LoggedReplyHidesPasswordValues) {
  const std::string xml = "<discover><application name=\"db\" password=\"s3cr\" dbpassword=\"x\"/></discover>";
  EXPECT_EQ("<discover><application name=\"db\" password=\"****\" dbpassword=\"*\"/></discover>",
            DiscMetadataSynthesizer::maskedForLog(xml));
}

TEST(DiscoveryWords, CombinedErrorTextAddsTheLastErrorOnce) {
  DiscoveryController d(nullptr);
  d.setErrorMsg("the disk went away. ");
  d.setWarningMsg("slow host. ");
  // This text is already contained in the controller's own message, so nothing is added. The next
  // one, "no route", is new and goes straight after the message, whose trailing blank separates
  // the two.
  KdrError::setLast(KdrError(std::string("the disk went away")));
  EXPECT_EQ("the disk went away. ", d.getFullErrorMsg());
  KdrError::setLast(KdrError(std::string("no route")));
  EXPECT_EQ("the disk went away. no route", d.getFullErrorMsg());
  // The last error is still "no route" here, yet the warning text comes back alone: only the error
  // text is extended.
  EXPECT_EQ("slow host. ", d.getFullWarningMsg());
  // Code 0 with no text counts as no error, so the combined text shrinks back to the controller's
  // own message. It also leaves no stale error set at the end of the test.
  KdrError::setLast(KdrError(0));
  EXPECT_EQ("the disk went away. ", d.getFullErrorMsg());
}

// The host answers with a fixed address, whatever this machine's interfaces are.
class FixedHost : public Host {
 public:
  int getHostIpAddress(std::list<std::string>& out) override {
    // From a block reserved for documentation, so a real interface should not have it and a match
    // can only come from this class.
    out.push_back("192.0.2.7");
    return 0;
  }
};

class FixedPlatform : public PlatformDiscoverer {
 public:
  using PlatformDiscoverer::PlatformDiscoverer;

 protected:
  // Replaces only the entity; the inherited enter() still does the work of the host state. The
  // tests without a job use this class directly, and whole jobs reach it through
  // FixedHostDiscovery.
  std::shared_ptr<Host> newHost() override { return std::make_shared<FixedHost>(); }
};

class FixedHostDiscovery : public DiscoveryController {
 public:
  using DiscoveryController::DiscoveryController;

 protected:
  // Ownership goes to the caller with the raw pointer; nothing is kept here.
  PlatformDiscoverer* newPlatformDiscoverer() override { return new FixedPlatform(this); }
};

// The type is "FileSystem" for all of them, even where an NFS or Other line of the exclusion file
// names the path: exclusion goes by the name, not by the application's type.
std::shared_ptr<Application> app(const std::string& name) {
  return std::make_shared<Application>(name, name, "FileSystem", "FileSystem", "a file system");
}

// Names of the children of `parent` called `element`, in reply order.
std::vector<std::string> namesIn(const XmlCommand* parent, const char* element, const char* attr = "name") {
  // A null parent gives an empty list, so calls can be chained on child() without a check; a
  // missing parent and one without such children therefore look alike. A child that lacks the
  // attribute is listed as "?".
  std::vector<std::string> out;
  for (const XmlCommand* c = parent ? parent->children : nullptr; c; c = c->next)
    if (c->name == element) out.push_back(c->optValue(attr, "?"));
  return out;
}

// Looks at direct children only and returns the first match, or null. The pointer belongs to the
// parsed reply and is valid only as long as that reply lives.
const XmlCommand* child(const XmlCommand* parent, const char* name) {
  for (const XmlCommand* c = parent ? parent->children : nullptr; c; c = c->next)
    if (c->name == name) return c;
  return nullptr;
}

std::vector<std::string> childNames(const XmlCommand* parent) {
  std::vector<std::string> out;
  for (const XmlCommand* c = parent ? parent->children : nullptr; c; c = c->next) out.push_back(c->name);
  return out;
}

// Saves connector.conf before a test and puts it back afterwards, so tests may append settings
// freely. TearDown also undoes the process-wide changes, the provider list and the job factory,
// for the derived fixture too.
class Discovery : public AgentSessionTest {
 protected:
  void SetUp() override {
    AgentSessionTest::SetUp();
    // A skip in the base class only returns from the base SetUp, so it has to be asked for here.
    // conf_ then stays empty, which tells TearDown not to write the configuration.
    if (IsSkipped()) return;
    // The stop polls and the sessions' lingering go by the clock.
    ::setenv("KDR_TEST_TIMESCALE", "0.05", 1);
    conf_ = agent_session_test::readFile(conf());
  }
  void TearDown() override {
    AgentSessionTest::TearDown();
    // The list holds plain pointers to providers that the derived fixture owns. They are destroyed
    // with the fixture object, after TearDown, so the list must be emptied here or it would be
    // left with dangling pointers.
    KeldoraSingleton<ServiceProviderManager>::ref().getProviders().clear();
    JobDispatcher::jobFactory() = makeJobController;
    if (!conf_.empty()) agent_session_test::writeFile(conf(), conf_);
    ::unlink(excludes().c_str());
  }
  static std::string conf() { return agent_session_test::dirs().configDir() + "/connector.conf"; }
  static std::string excludes() { return agent_session_test::dirs().configDir() + "/sapexcludes"; }

  // The reply of the restore job's use: host, agent and reply states run by hand.
  static XmlCommandPtr describe(DiscoveryController& d, DiscMetadataSynthesizer& reply) {
    // The order matters: the host and agent states add their entities to the controller, and the
    // reply state then turns everything collected into XML. Applications must have been added
    // before this call. The caller passes in the reply state so that it can look at the exclusion
    // set afterwards.
    FixedPlatform host(&d);
    AgentDiscoverer agents(&d);
    EXPECT_TRUE(host.enter().isCompleted());
    EXPECT_TRUE(agents.enter().isCompleted());
    EXPECT_TRUE(reply.enter().isCompleted());
    return XmlCommandPtr(XmlCommand::deserialize(d.getDiscXml()));
  }

  std::string conf_;
};

TEST_F(Discovery, ReplyWithoutAJobMarksExcludedApplications) {
  // Differs from the 5106 the other tests see, so the port in the reply must have come from the
  // configuration.
  agent_session_test::writeFile(conf(), conf_ + "port = 5107\n");
  // A FileSystem exclusion counts only if its path exists. This folder makes the first line count,
  // while /kdr/missing is never created and its line is dropped. The NFS and Other paths are not
  // created either and still count.
  ASSERT_EQ(0, ::mkdir("/kdr/data", 0755));
  agent_session_test::writeFile(excludes(),
                                "# c\nFileSystem : /kdr/data \nNFS:/nope\nno colon here\nFileSystem:/kdr/missing\n"
                                "oThEr:/x\nNFS:/nope\n : /kept\n");
  DiscoveryController d(nullptr);
  // Names are compared exactly: "/x" is excluded but "/x/" is not. "/kept" stays protectable
  // because its line in the file has no type.
  for (const char* name : {"/kdr/data", "/nope", "/kdr/missing", "/x/", "/kept", "/x"}) d.addDiscoveredEntity(app(name));
  DiscMetadataSynthesizer reply(&d);
  XmlCommandPtr x = describe(d, reply);
  ASSERT_TRUE(x);
  EXPECT_EQ("discover", x->name);
  EXPECT_EQ("wide", x->optValue("level", ""));
  EXPECT_EQ("OK", x->optValue("value", ""));
  EXPECT_EQ((std::vector<std::string>{"host", "hostagents", "applications"}), childNames(x.get()));
  EXPECT_EQ("192.0.2.7", child(x.get(), "host")->optValue("ipaddress", ""));
  const XmlCommand* agents = child(x.get(), "hostagents");
  EXPECT_EQ((std::vector<std::string>{"ZERIzoze"}), namesIn(agents, "agent"));
  EXPECT_EQ((std::vector<std::string>{"5107"}), namesIn(agents, "agent", "port"));
  const XmlCommand* apps = child(x.get(), "applications");
  // Applications come out in the reverse of the order they were added, so "/x", added last, is
  // first. The list of isprotectable values below follows the same order.
  EXPECT_EQ((std::vector<std::string>{"/x", "/kept", "/x/", "/kdr/missing", "/nope", "/kdr/data"}),
            namesIn(apps, "application"));
  EXPECT_EQ((std::vector<std::string>{"false", "true", "true", "true", "false", "false"}),
            namesIn(apps, "application", "isprotectable"));
  // Five lines have both a type and a path; the missing folder drops one and the repeated "/nope"
  // folds into one entry, which leaves three.
  EXPECT_EQ((std::set<std::string>{"/kdr/data", "/nope", "/x"}), reply.exclusionPaths());

  // Another level reads no file and marks nothing; an empty list still has both lists.
  DiscoveryController deep(nullptr);
  ASSERT_EQ(0, deep.validateInput("<discover level=\"deep\"/>"));
  // The folder and its line in the exclusion file are both still there, so only the level keeps
  // this application protectable.
  deep.addDiscoveredEntity(app("/kdr/data"));
  DiscMetadataSynthesizer deepReply(&deep);
  x = describe(deep, deepReply);
  EXPECT_EQ("deep", x->optValue("level", ""));
  EXPECT_EQ((std::vector<std::string>{"true"}), namesIn(child(x.get(), "applications"), "application", "isprotectable"));
  EXPECT_TRUE(deepReply.exclusionPaths().empty());

  ::rmdir("/kdr/data");
}

// A database named in the exclusion file goes out as not protectable, as a file system does;
// one of a release too old stays not protectable whatever the file says.
TEST_F(Discovery, ExcludedDatabaseIsListedAsNotProtectable) {
  // The types do not have to fit the application: an NFS line names the database OLD. PROD is in
  // no line and shows that a recent release is otherwise protectable.
  agent_session_test::writeFile(excludes(), "Oracle:ORCL\nNFS:OLD\n");
  DiscoveryController d(nullptr);
  for (const char* name : {"ORCL", "PROD", "OLD"}) {
    auto db = std::make_shared<OracleInstance>(name);
    db->setVersion(std::string(name) == "OLD" ? "Oracle9i Enterprise Edition Release 9.2.0.8.0"
                                              : "Oracle Database 19c Enterprise Edition Release 19.0.0.0.0");
    d.addDiscoveredEntity(db);
  }
  DiscMetadataSynthesizer reply(&d);
  XmlCommandPtr x = describe(d, reply);
  ASSERT_TRUE(x);
  const XmlCommand* apps = child(x.get(), "applications");
  EXPECT_EQ((std::vector<std::string>{"OLD", "PROD", "ORCL"}), namesIn(apps, "application"));
  EXPECT_EQ((std::vector<std::string>{"false", "true", "false"}), namesIn(apps, "application", "isprotectable"));
}

// The exclusion file is a regular file of the configuration folder: a name that leads out of
// it (into a folder other users write) or a FIFO there is not read, and the read never blocks.
TEST_F(Discovery, ExclusionFileIsReadOnlyFromTheConfigurationFolder) {
  const std::string dir = agent_session_test::dirs().configDir();
  // In the parent of the configuration folder, where both names with ".." in the table lead. The
  // file holds a valid exclusion, so reading it by mistake would show up in the set.
  const std::string outside = boost::filesystem::path(dir).parent_path().string() + "/g8-excludes";
  const std::string fifo = dir + "/excludes.fifo";
  ASSERT_EQ(0, ::mkdir((dir + "/sap").c_str(), 0755));
  agent_session_test::writeFile(dir + "/sap/list", "NFS:/in/sub\n");
  agent_session_test::writeFile(outside, "NFS:/from/outside\n");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  struct Case {
    std::string name;
    std::set<std::string> paths;
  } cases[] = {
      {"sap/list", {"/in/sub"}},
      {"../g8-excludes", {}},
      {"sap/../../g8-excludes", {}},
      {"excludes.fifo", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // Written from the saved text for each row, so a single SAPExcludes line is added each time
    // instead of one more per row.
    agent_session_test::writeFile(conf(), conf_ + "SAPExcludes = " + c.name + "\n");
    DiscoveryController d(nullptr);
    DiscMetadataSynthesizer reply(&d);
    // Opening a FIFO for reading normally blocks until somebody opens it for writing. The read
    // runs on its own thread so that such a block fails this test instead of hanging it.
    std::future<int> read = std::async(std::launch::async, [&reply] { return reply.populateExclusionList(); });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Let the blocked read go before failing.
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      // With the only writer gone the reader sees the end of the file and can return.
      if (fd >= 0) ::close(fd);
      // The thread uses reply by reference, so it must be finished before this round of the loop
      // ends and reply is destroyed.
      read.wait();
      ADD_FAILURE() << c.name << ": the read blocked";
      continue;
    }
    // A file that is refused is not an error: the result is 0 in every row, and only the empty set
    // shows that nothing was read.
    EXPECT_EQ(0, read.get()) << c.name;
    EXPECT_EQ(c.paths, reply.exclusionPaths()) << c.name;
  }
  ::unlink(fifo.c_str());
  ::unlink(outside.c_str());
  ::unlink((dir + "/sap/list").c_str());
  ::rmdir((dir + "/sap").c_str());
}

// An ASM manager that runs.
class RunningAsm : public ASMInstance {
 public:
  bool isASMInstanceRunning() const override { return true; }
  std::string getVersion() const override { return "19.3.0.0.0"; }
};

TEST_F(Discovery, RunningAsmAddsItsAgentListedFirst) {
  RunningAsm asmi;
  ASMInstance::setInstance(&asmi);
  DiscoveryController d(nullptr);
  DiscMetadataSynthesizer reply(&d);
  XmlCommandPtr x = describe(d, reply);
  // The instance is a local object of this test, so the pointer is taken back before it goes out
  // of scope. This has to come before the assertion below, which leaves the test at once when it
  // fails.
  ASMInstance::setInstance(nullptr);
  ASSERT_TRUE(x);
  const XmlCommand* agents = child(x.get(), "hostagents");
  EXPECT_EQ((std::vector<std::string>{"ASMAgent", "ZERIzoze"}), namesIn(agents, "agent"));
  // Port 0 is written as no port at all.
  EXPECT_EQ((std::vector<std::string>{"?", "5106"}), namesIn(agents, "agent", "port"));
  EXPECT_EQ((std::vector<std::string>{"19.3.0.0.0", "10.0.5.6690"}), namesIn(agents, "agent", "version"));
  EXPECT_EQ((std::vector<std::string>{"asmagent", "hyxhostagent"}), namesIn(agents, "agent", "type"));
  EXPECT_EQ(std::vector<std::string>{}, childNames(child(x.get(), "applications")));
}

// What one stand-in provider does when asked to discover.
struct Behaviour {
  int refuse = 0;        // non-zero: the call is refused with this code
  int code = 0;          // the step's result
  std::string message;   // the provider's own error text
  int delayMs = 0;       // how long the step takes
  std::vector<std::string> apps;
  // What the provider saw.
  std::atomic<int> calls{0};
  // Set as the last act of the step, after its delay. If it is true when the reply has arrived,
  // the job waited for the step. Atomic because the step may run on another thread than the test.
  std::atomic<bool> finished{false};
  DiscoveryService::DISCOVERY_LEVEL level = DiscoveryService::SIMPLE;
  std::vector<std::string> names, types, paths;
  std::string options;

  // Field by field, because the atomics make the struct impossible to assign from a fresh one.
  // level is not reset and keeps its value until the next accepted call.
  void reset() {
    refuse = code = delayMs = 0;
    message.clear();
    apps.clear();
    calls = 0;
    finished = false;
    names.clear();
    types.clear();
    paths.clear();
    options.clear();
  }
};

class StandInDiscovery : public DiscoveryService {
 public:
  StandInDiscovery(ServiceProvider* p, JobSession* s, Behaviour& b) : DiscoveryService(p, s), b_(b) {}
  using DiscoveryService::doDiscovery;
  // Notes what the provider was asked, then hands over to the base class, which runs the step. A
  // refused call is counted but returns before anything is noted or queued, so its step never
  // runs. The using declaration keeps the base class's other overloads visible, which this
  // override would hide.
  int doDiscovery(AsyncEvent<ExecutionContext>* event, DISCOVERY_LEVEL level, const std::vector<std::string>& names,
                  const std::vector<std::string>& types, const std::vector<std::string>& paths,
                  const char* options) override {
    ++b_.calls;
    if (b_.refuse) return b_.refuse;
    b_.level = level;
    b_.names = names;
    b_.types = types;
    b_.paths = paths;
    // A string must not be built from a null pointer, so null is noted as empty.
    b_.options = options ? options : "";
    return DiscoveryService::doDiscovery(event, level, names, types, paths, options);
  }
  // Both forms run the same step, so the tests do not depend on which of them the base class
  // picks.
  int doDiscovery_Impl(std::shared_ptr<ExecutionResult>, DISCOVERY_LEVEL, const char*) override { return step(); }
  int doDiscovery_Impl(std::shared_ptr<ExecutionResult>, DISCOVERY_LEVEL, const std::vector<std::string>&,
                       const std::vector<std::string>&, const std::vector<std::string>&, const char*) override {
    return step();
  }

 private:
  // The applications are stored before the result is returned, so a step that fails has still
  // found some. The failure tests rely on this to show that they are left out of the reply.
  int step() {
    std::this_thread::sleep_for(std::chrono::milliseconds(b_.delayMs));
    for (const std::string& name : b_.apps) applications_.push_back(app(name));
    setErrorMessage(b_.message);
    b_.finished = true;
    return b_.code;
  }
  Behaviour& b_;
};

class StandInProvider : public ServiceProvider {
 public:
  explicit StandInProvider(Behaviour& b) : ServiceProvider("stand-in", "", 1, 0), b_(b) {}
  bool isInstanceSupported(const std::string&) override { return true; }
  bool isServiceSupported(SERVICE_TYPE type) override { return type == DISCOVERY; }
  // Makes a new service for each call, but all of them share the test's Behaviour. That is why the
  // number of calls carries over from one job to the next.
  int createDiscoveryService(DiscoveryService** out, JobSession* s) override {
    *out = new StandInDiscovery(this, s, b_);
    return 0;
  }
  int createBackupService(BackupService**, JobSession*) override { return 22; }
  int createRestoreService(RestoreService**, JobSession*) override { return 22; }
  int createTruncateAppLogsService(TruncateAppLogsService**, JobSession*) override { return 22; }

 private:
  Behaviour& b_;
};

class DiscoveryJob : public Discovery {
 protected:
  void SetUp() override {
    Discovery::SetUp();
    // Asked again because the early return in the base SetUp leaves only that function.
    if (IsSkipped()) return;
    JobDispatcher::jobFactory() = [](JobDispatcher::JOBCLASS jc, SessionContext* s) {
      // Only discovery jobs get the controller with the fixed host; every other job class still
      // goes to the regular factory.
      if (jc != JobDispatcher::JOBCLASS_DISCOVERY) return makeJobController(jc, s);
      return std::unique_ptr<DispatchedJob>(new SessionControllerJob<FixedHostDiscovery>(s));
    };
  }
  // keep_ owns the provider and the manager's list only borrows it. Growing keep_ moves the
  // unique_ptrs, not the providers, so pointers already in the list stay valid. The Behaviour must
  // outlive the jobs that use it.
  void provide(Behaviour& b) {
    keep_.emplace_back(new StandInProvider(b));
    KeldoraSingleton<ServiceProviderManager>::ref().getProviders().push_back(keep_.back().get());
  }
  // For a single request; at() throws if no reply came back, which fails the test instead of
  // reading past the end.
  static XmlCommandPtr ask(const std::string& request) {
    const std::vector<std::string> got = replies({request});
    return XmlCommandPtr(XmlCommand::deserialize(got.at(0)));
  }
  std::vector<std::unique_ptr<StandInProvider>> keep_;
};

TEST_F(DiscoveryJob, ApplicationsOfEveryProviderComeLastProviderFirst) {
  Behaviour first, second;
  first.apps = {"/a1", "/a2"};
  second.apps = {"/b1", "/b2"};
  // Makes the first provider the slower one, so the order in the reply has to come from the order
  // of the providers and not from who finishes first.
  first.delayMs = 100;
  provide(first);
  provide(second);
  const std::string request =
      "<discover level=\"deep\" name=\"n0\" type=\"t0\"><applications><application name=\"n1\" type=\"t1\" "
      "path=\"p1\"/><application name=\"n2\"/></applications></discover>";
  XmlCommandPtr x = ask(request);
  ASSERT_TRUE(x);
  EXPECT_EQ("deep", x->optValue("level", ""));
  EXPECT_EQ("OK", x->optValue("value", ""));
  EXPECT_EQ((std::vector<std::string>{"host", "hostagents", "applications"}), childNames(x.get()));
  // Collected in provider order the list is /a1, /a2, /b1, /b2; the reply turns it round.
  EXPECT_EQ((std::vector<std::string>{"/b2", "/b1", "/a2", "/a1"}), namesIn(child(x.get(), "applications"), "application"));
  EXPECT_EQ((std::vector<std::string>{"5106"}), namesIn(child(x.get(), "hostagents"), "agent", "port"));
  for (Behaviour* b : {&first, &second}) {
    EXPECT_EQ(DiscoveryService::DEEP, b->level);
    // The root's own entry comes first, then the two applications. An attribute that is missing
    // becomes an empty string, so the three lists keep the same length and one index means one
    // filter: index 2 is "n2" with no type and no path.
    EXPECT_EQ((std::vector<std::string>{"n0", "n1", "n2"}), b->names);
    EXPECT_EQ((std::vector<std::string>{"t0", "t1", ""}), b->types);
    EXPECT_EQ((std::vector<std::string>{"", "p1", ""}), b->paths);
    EXPECT_EQ(request, b->options);
  }

  // Without application discovery the services are made but nobody is asked.
  x = ask("<discover level=\"simple\" appdiscovery=\"FALSE\"/>");
  ASSERT_TRUE(x);
  EXPECT_EQ("simple", x->optValue("level", ""));
  EXPECT_EQ(std::vector<std::string>{}, namesIn(child(x.get(), "applications"), "application"));
  // Still 1 from the first request, so the second job did not ask this provider at all.
  EXPECT_EQ(1, first.calls.load());
  EXPECT_EQ(1, second.calls.load());
}

TEST_F(DiscoveryJob, FailuresListNothingAndWaitForQueuedCalls) {
  Behaviour first, second;
  first.apps = {"/a1"};
  // The first provider is still busy when the second refuses at once. The reply must wait for the
  // queued step, as the check of finished shows, and must not list the /a1 it found.
  first.delayMs = 300;
  second.refuse = 5042;
  provide(first);
  provide(second);
  const std::string refused = kDecl + "<discover errorcode=\"5042\" level=\"appvols\" message=\"" +
                              getQRNErrorMsg(5042) + "\" value=\"failed\"/>";
  EXPECT_EQ(std::vector<std::string>{refused}, replies({"<discover level=\"appvols\"/>"}));
  EXPECT_TRUE(first.finished.load());

  // A step of the provider's own failing (5999): only its text.
  second.reset();
  first.reset();
  // With 5999 the provider's text goes out as "errormessage" and there is no "message" attribute;
  // every other code in this test gives "message" with the catalogue text instead.
  first.code = 5999;
  first.message = "the provider's own words";
  first.apps = {"/a1"};
  EXPECT_EQ(std::vector<std::string>{kDecl +
                                     "<discover errorcode=\"5999\" errormessage=\"the provider's own words\" "
                                     "level=\"simple\" value=\"failed\"/>"},
            replies({"<discover level=\"simple\"/>"}));

  // Any other failing step: the catalogue text of its code.
  first.reset();
  // The first provider has just been reset and now succeeds with nothing found, so the code in the
  // reply can only be this one. The provider's own text must not appear in it.
  second.code = 5017;
  second.message = "kept for 5999 only";
  EXPECT_EQ(std::vector<std::string>{kDecl + "<discover errorcode=\"5017\" level=\"wide\" message=\"" +
                                     getQRNErrorMsg(5017) + "\" value=\"failed\"/>"},
            replies({"<discover level=\"wide\"/>"}));
}

// The same codes as validateInput returns, now with their texts as a client receives them. An
// empty level is reported as missing, not as unknown. The three requests go out in one call and
// are answered in order.
TEST_F(DiscoveryJob, RefusedRequests) {
  EXPECT_EQ((std::vector<std::string>{agentError(5003, "Missing level"), agentError(5004, "Unknown level"),
                                      agentError(5003, "Missing level")}),
            replies({"<discover/>", "<discover level=\"Wide\"/>", "<discover level=\"\"/>"}));
}

}  // namespace
