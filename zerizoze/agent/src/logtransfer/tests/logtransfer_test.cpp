// The "logtransfer-start" job through a real connection: which files are offered, how
// the appliance's answers pace them, what each data frame holds, and how the job ends.

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "framework/src/MaintenanceServices.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/ServiceProviderManager.h"
#include "qrn/common/framework/ExecutionResult.h"
#include "zerizoze/agent/src/logtransfer/LogTransferController.h"
#include "zerizoze/agent/src/tests/AgentSessionTest.h"
#include "zerizoze/agent/src/tests/StandInProviders.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("LogTransfer.*");

namespace {

using namespace agent_session_test;

const std::string kFixtures = "/var/kdr/lt";

std::string logDir() { return dirs().logDir(); }

struct Offer {
  std::string uuid, name, type;
  uint64_t size = 0;
};

// The appliance's side of one transfer.
class Appliance {
 public:
  explicit Appliance(std::unique_ptr<Client> c) : c_(std::move(c)) {}

  // The next agent message: an offer (true) or something else, kept in `other`.
  bool nextOffer(Offer& o, int seconds = 60) {
    XmlCommandPtr x(XmlCommand::deserialize(raw_ = c_->next(seconds)));
    if (!x || x->name != "filetransfer-start") return false;
    o.uuid = x->optValue("uuid", "");
    o.name = x->optValue("name", "");
    o.type = x->optValue("type", "");
    o.size = std::strtoull(x->optValue("size", "0").c_str(), nullptr, 10);
    return true;
  }
  const std::string& last() const { return raw_; }

  void answer(const std::string& uuid, const char* action) {
    EXPECT_TRUE(c_->send("<filetransfer-start uuid=\"" + uuid + "\" action=\"" + action + "\"/>"));
  }

  // BEGIN and the file's bytes, chunk by chunk; the chunk headers in `chunks`.
  std::string begin(const Offer& o, std::vector<std::string>* chunks = nullptr) {
    answer(o.uuid, "BEGIN");
    std::string data;
    for (;;) {
      XmlCommandPtr h(XmlCommand::deserialize(c_->next()));
      if (!h || h->name != "datachunk") {
        ADD_FAILURE() << "no datachunk for " << o.name;
        return data;
      }
      EXPECT_EQ(o.uuid, h->optValue("uuid", ""));
      if (chunks)
        chunks->push_back(h->optValue("offset", "") + "+" + h->optValue("length", "") + ":" +
                          h->optValue("IsLastChunk", ""));
      const uint64_t length = std::strtoull(h->optValue("length", "0").c_str(), nullptr, 10);
      const bool opened = length > 0 || o.size == 0;
      if (opened) {
        const std::string bytes = c_->next();
        EXPECT_EQ(length, bytes.size());
        data += bytes;
      }
      if (h->optValue("IsLastChunk", "") == "true") return data;
    }
  }

  // Answers every offer with BEGIN then END until "logtransfer-finish"; the files by
  // announced name.
  std::map<std::string, std::string> all(std::map<std::string, Offer>* offers = nullptr) {
    std::map<std::string, std::string> files;
    Offer o;
    while (nextOffer(o)) {
      files[o.name] = begin(o);
      if (offers) (*offers)[o.name] = o;
      answer(o.uuid, "END");
    }
    finish_ = last();
    return files;
  }
  const std::string& finish() const { return finish_; }
  Client& client() { return *c_; }

 private:
  std::unique_ptr<Client> c_;
  std::string raw_, finish_;
};

std::set<std::string> names(const std::map<std::string, std::string>& files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(f.first);
  return out;
}

const std::string kOk = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><logtransfer-finish value=\"OK\"/>";

class LogTransfer : public AgentSessionTest {
 protected:
  static void SetUpTestSuite() {
    AgentSessionTest::SetUpTestSuite();
    if (!ready_) return;
    GatherAndTransferLogs::diagScriptDir() = kFixtures + "/diag";
    GatherAndTransferLogs::syslogDir() = kFixtures + "/adm";
    GatherAndTransferLogs::restartCommand() = kFixtures + "/restart";
  }

  void SetUp() override {
    AgentSessionTest::SetUp();
    if (IsSkipped()) return;
    boost::filesystem::remove_all(kFixtures);
    boost::filesystem::remove_all(logDir());
    boost::filesystem::remove_all(dirs().installDir() + "/custom_apps");
    for (const std::string& d : {logDir(), kFixtures + "/diag", kFixtures + "/adm", kFixtures + "/bin"})
      MakeDirectoryAll(d, 0755);
    const char* logs[] = {"ZERIzoze.log",  "ZERIzoze-20261201000000.log", "ZERIzoze-20261202000000.log.gz",
                          "customapp-a.log", "rman.log", "db1rman.log", "rman.log.1", "rman.log.2", "cbt.log",
                          "cbt_x.log.1", "cbt_x.log.2", "upgrade.log", "other.txt"};
    for (const char* n : logs) writeFile(logDir() + "/" + n, std::string("content of ") + n + "\n");
    script(kFixtures + "/diag/osEnvDetail.sh", "printf 'os %s\\r\\nline2\\n' \"$1\"");
    script(kFixtures + "/diag/asmEnvDetail.sh", "echo asm \"$1\"; exit 3");
    writeFile(dirs().configDir() + "/connector.conf",
              "ChallengeClient = false\nSharedSecret = very-secret\n# note = x\n");
  }

  static void script(const std::string& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }

  static std::string diagFor(const char* arg) {
    const std::string bar(76, '=');
    const std::string dir = kFixtures + "/diag/";
    return "Output from " + dir + "osEnvDetail.sh " + arg + "\n" + bar + "\nos " + arg + "\nline2\n\n\n" +
           "Output from " + dir + "asmEnvDetail.sh " + arg + "\n" + bar + "\nasm " + arg + "\n\n\n";
  }

  static Appliance start(const std::string& attrs) {
    return Appliance(request("<logtransfer-start jobname=\"lt\" " + attrs + "/>"));
  }

  static std::set<std::string> defaults() {
    return {"ZERIzoze.log", "rman.log",    "db1rman.log", "rman.log.2",     "cbt.log",
            "cbt_x.log.2",  "upgrade.log", "diag.log",    "connector.conf"};
  }
};

TEST_F(LogTransfer, DefaultRequestSendsTheCurrentFilesOneAtATime) {
  Appliance a = start("");
  std::map<std::string, Offer> offers;
  const auto files = a.all(&offers);
  EXPECT_EQ(kOk, a.finish());
  EXPECT_EQ(defaults(), names(files));
  for (const auto& f : files) {
    if (f.first == "diag.log" || f.first == "connector.conf") continue;
    EXPECT_EQ(readFile(logDir() + "/" + f.first), f.second) << f.first;
    EXPECT_EQ("AgentLog", offers[f.first].type);
    EXPECT_EQ(f.second.size(), offers[f.first].size);
  }
  EXPECT_EQ(diagFor("0"), files.at("diag.log"));
  EXPECT_EQ(diagFor("0"), readFile(logDir() + "/diag.log"));  // it stays for the next job
  // The configuration goes as a copy with its secrets masked; the copy does not stay.
  EXPECT_EQ("ChallengeClient = false\nSharedSecret = ********\n# note = x\n", files.at("connector.conf"));
  EXPECT_TRUE(a.client().closedByAgent());
  for (int i = 0; i < 200 && SessionContext::liveSessionCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(exists(dirs().tmpDataDir()) &&
               boost::filesystem::directory_iterator(dirs().tmpDataDir()) != boost::filesystem::directory_iterator());
}

TEST_F(LogTransfer, SelectionByCountDateAndKind) {
  for (boost::filesystem::directory_iterator it(dirs().installOptDir()), end; it != end; ++it)
    boost::filesystem::remove_all(it->path());
  MakeDirectoryAll(dirs().installOptDir() + "/core.d", 0755);
  writeFile(dirs().installOptDir() + "/core", "core image");
  writeFile(dirs().installOptDir() + "/core.d/inner", "x");
  writeFile(kFixtures + "/adm/messages", "syslog");
  writeFile(kFixtures + "/adm/Messages.1", "syslog 1");
  writeFile(kFixtures + "/adm/other", "no");
  ::symlink((logDir() + "/upgrade.log").c_str(), (logDir() + "/link-rman.log").c_str());  // not a regular file

  std::set<std::string> three = defaults();
  three.insert({"customapp-a.log", "ZERIzoze-20261202000000.log.gz", "rman.log.1", "cbt_x.log.1"});
  std::set<std::string> none = defaults();
  none.erase("rman.log.2");
  none.erase("cbt_x.log.2");
  std::set<std::string> since = defaults();  // 2026-12-01 12:00 UTC: the two later rotated logs
  since.insert({"customapp-a.log", "ZERIzoze-20261202000000.log.gz"});
  std::set<std::string> all = {"ZERIzoze.log", "ZERIzoze-20261201000000.log", "ZERIzoze-20261202000000.log.gz",
                               "customapp-a.log", "rman.log", "db1rman.log", "rman.log.1", "rman.log.2", "cbt.log",
                               "cbt_x.log.1", "cbt_x.log.2", "upgrade.log"};
  std::set<std::string> withSys = defaults();
  withSys.insert({"messages", "Messages.1", "core"});
  struct Case {
    std::string attrs;
    std::set<std::string> files;
  } cases[] = {
      {"maxagentlogs=\"3\"", three},
      {"maxagentlogs=\"0\"", none},
      {"startdate=\"1796126400000\"", since},
      {"allagentlogs=\"1\"", all},
      {"syslog=\"YES\" core=\"1\" livecore=\"on\" applog=\"true\"", withSys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    Remove(logDir() + "/diag.log", 1 | 4);  // "allagentlogs" would send an earlier one
    Appliance a = start(c.attrs);
    EXPECT_EQ(c.files, names(a.all()));
    EXPECT_EQ(kOk, a.finish());
  }
}

TEST_F(LogTransfer, StreamsLimitAndChunks) {
  // Two offers go out before any answer; a third waits for a place.
  {
    Appliance a = start("maxfilestreams=\"2\"");
    Offer first, second, third;
    ASSERT_TRUE(a.nextOffer(first));
    ASSERT_TRUE(a.nextOffer(second));
    EXPECT_EQ("<none/>", a.client().next(1));
    a.answer(first.uuid, "SKIP");
    ASSERT_TRUE(a.nextOffer(third));
    EXPECT_NE(first.uuid, third.uuid);
    a.answer(second.uuid, "END");
    a.answer(third.uuid, "END");
    size_t rest = 0;
    for (Offer o; a.nextOffer(o); ++rest) a.answer(o.uuid, "END");
    EXPECT_EQ(defaults().size() - 3, rest);
    EXPECT_EQ(kOk, a.last());
  }
  // No place at all: nothing is offered until the appliance goes.
  {
    Appliance a = start("maxfilestreams=\"0\"");
    EXPECT_EQ("<none/>", a.client().next(2));
    a.client().close();
  }
  // A file larger than one chunk comes in several, in order.
  GatherAndTransferLogs::maxChunkBytes() = 1000;
  std::string big;
  for (int i = 0; i < 2500; ++i) big += static_cast<char>('a' + i % 26);
  writeFile(logDir() + "/ZERIzoze.log", big);
  {
    Appliance a = start("");
    Offer o;
    while (a.nextOffer(o) && o.name != "ZERIzoze.log") a.answer(o.uuid, "END");
    std::vector<std::string> chunks;
    EXPECT_EQ(big, a.begin(o, &chunks));
    EXPECT_EQ((std::vector<std::string>{"0+1000:false", "1000+1000:false", "2000+500:true"}), chunks);
    a.answer(o.uuid, "END");
    a.all();
    EXPECT_EQ(kOk, a.finish());
  }
  GatherAndTransferLogs::maxChunkBytes() = 0xFFFFFFFFull;
}

TEST_F(LogTransfer, SameBaseNameIsSentUnderItsFullPath) {
  writeFile(logDir() + "/core_rman.log", "in the log folder");
  writeFile(dirs().installOptDir() + "/core_rman.log", "in the installation");
  Appliance a = start("core=\"true\"");
  const auto files = a.all();
  EXPECT_EQ(kOk, a.finish());
  const std::string viaLog = "_var_kdr_log_core_rman.log", viaOpt = "_opt_kdr_core_rman.log";
  ASSERT_EQ(1u, files.count("core_rman.log"));
  ASSERT_EQ(1u, files.count(viaLog) + files.count(viaOpt));
  const std::string other = files.count(viaLog) ? files.at(viaLog) : files.at(viaOpt);
  EXPECT_EQ((std::set<std::string>{"in the log folder", "in the installation"}),
            (std::set<std::string>{files.at("core_rman.log"), other}));
  Remove(dirs().installOptDir() + "/core_rman.log", 1);
}

TEST_F(LogTransfer, AppliancesAnswersOutOfTurn) {
  // BEGIN twice ends the job without a finish.
  {
    Appliance a = start("");
    Offer o;
    ASSERT_TRUE(a.nextOffer(o));
    a.begin(o);
    a.answer(o.uuid, "BEGIN");
    EXPECT_TRUE(a.client().closedByAgent());
  }
  // An unknown uuid is ignored; END without BEGIN finishes a file with no data; a file
  // deleted after it was offered comes as an empty chunk.
  {
    Appliance a = start("");
    Offer o;
    ASSERT_TRUE(a.nextOffer(o));
    a.answer("00000000-0000-0000-0000-000000000000", "BEGIN");
    EXPECT_EQ("<none/>", a.client().next(1));
    // Offers come in no fixed order: upgrade.log may be the first.
    while (o.name != "upgrade.log") {
      a.answer(o.uuid, "END");
      ASSERT_TRUE(a.nextOffer(o)) << a.last();
    }
    Remove(logDir() + "/upgrade.log", 1);
    a.answer(o.uuid, "BEGIN");
    XmlCommandPtr h = a.client().nextXml();
    ASSERT_TRUE(h);
    EXPECT_EQ("0", h->optValue("length", ""));
    a.answer(o.uuid, "END");
    a.all();
    EXPECT_EQ(kOk, a.finish());
  }
  // A file that shrank after its offer (a log rotated meanwhile) comes as it now is.
  {
    Appliance a = start("");
    Offer o;
    ASSERT_TRUE(a.nextOffer(o));
    while (o.name != "cbt.log") {
      a.answer(o.uuid, "END");
      ASSERT_TRUE(a.nextOffer(o)) << a.last();
    }
    writeFile(logDir() + "/cbt.log", "new\n");
    EXPECT_EQ("new\n", a.begin(o));
    a.answer(o.uuid, "END");
    a.all();
    EXPECT_EQ(kOk, a.finish());
  }
  // Messages that are not answers end the job (side by side: sessions linger).
  const char* bad[] = {"not xml", "<other uuid=\"x\" action=\"END\"/>", "<filetransfer-start action=\"END\"/>",
                       "<filetransfer-start uuid=\"x\"/>"};
  std::vector<Appliance> jobs;
  for (size_t i = 0; i < 4; ++i) jobs.push_back(start(""));
  for (size_t i = 0; i < 4; ++i) {
    Offer o;
    ASSERT_TRUE(jobs[i].nextOffer(o));
    EXPECT_TRUE(jobs[i].client().send(bad[i]));
  }
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(jobs[i].client().closedByAgent()) << bad[i];
}

TEST_F(LogTransfer, LiveCoreIsSentAndNeverLeftBehind) {
  // A core generator that writes what it is asked for, found first on the search path.
  script(kFixtures + "/bin/gcore", "echo \"$@\" > " + kFixtures + "/gcore.args; printf 'image' > \"$2.$3\"");
  const std::string path = std::string(std::getenv("PATH"));
  ::setenv("PATH", (kFixtures + "/bin:" + path).c_str(), 1);
  const std::string name = "core.zerizoze.live." + std::to_string(::getpid());
  // No core stays, neither in the log folder nor in a job's own folder.
  auto coreLeft = [&name]() {
    for (int i = 0; i < 200 && SessionContext::liveSessionCount() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (exists(logDir() + "/" + name)) return true;
    if (!exists(dirs().tmpDataDir())) return false;
    for (boost::filesystem::recursive_directory_iterator it(dirs().tmpDataDir()), end; it != end; ++it)
      if (it->path().filename() == name) return true;
    return false;
  };
  {
    Appliance a = start("livecore=\"true\" nonblocking=\"true\"");
    std::map<std::string, Offer> offers;
    const auto files = a.all(&offers);
    EXPECT_EQ(kOk, a.finish());
    ASSERT_EQ(1u, files.count(name));
    EXPECT_EQ("image", files.at(name));
    EXPECT_EQ("LiveCore", offers[name].type);
    EXPECT_EQ(diagFor("1"), files.at("diag.log"));
    const std::string args = readFile(kFixtures + "/gcore.args");
    const std::string tail = "/core.zerizoze.live " + std::to_string(::getpid()) + "\n";
    EXPECT_EQ("-o /", args.substr(0, 4)) << args;
    EXPECT_TRUE(args.size() > tail.size() && args.compare(args.size() - tail.size(), tail.size(), tail) == 0) << args;
    EXPECT_FALSE(coreLeft());
  }
  // The appliance goes away before the core was sent: it is removed all the same.
  {
    Appliance a = start("livecore=\"true\"");
    Offer o;
    ASSERT_TRUE(a.nextOffer(o));
    a.client().close();
    EXPECT_FALSE(coreLeft());
  }
  // Two jobs at once: the second one's core and diagnostic file neither replace nor take
  // away the first one's; the log folder keeps the newer diagnostic file, whole.
  {
    Appliance first = start("livecore=\"true\" maxfilestreams=\"100\"");
    std::map<std::string, Offer> offers;
    Offer o;
    for (size_t i = 0; i < defaults().size() + 1 && first.nextOffer(o); ++i) offers[o.name] = o;
    ASSERT_EQ(1u, offers.count(name)) << first.last();
    script(kFixtures + "/bin/gcore", "printf 'second image' > \"$2.$3\"");
    script(kFixtures + "/diag/osEnvDetail.sh", "echo 'the second job looked at a larger host'");
    Appliance second = start("livecore=\"true\"");
    const auto files = second.all();
    EXPECT_EQ(kOk, second.finish());
    EXPECT_EQ("second image", files.at(name));
    EXPECT_EQ("image", first.begin(offers.at(name)));
    EXPECT_EQ(diagFor("0"), first.begin(offers.at("diag.log")));
    EXPECT_EQ(files.at("diag.log"), readFile(logDir() + "/diag.log"));
    EXPECT_NE(diagFor("0"), files.at("diag.log"));
    for (const auto& f : offers) first.answer(f.second.uuid, "END");
    EXPECT_EQ(kOk, first.client().next());
    EXPECT_FALSE(coreLeft());
  }
  ::setenv("PATH", path.c_str(), 1);
}

// A generator that exits 0 but writes nothing, or only an empty file, made no core: none
// is offered, and the transfer goes on to its finish.
TEST_F(LogTransfer, GeneratorThatWritesNothingOffersNoLiveCore) {
  const std::string path = std::string(std::getenv("PATH"));
  ::setenv("PATH", (kFixtures + "/bin:" + path).c_str(), 1);
  const std::string name = "core.zerizoze.live." + std::to_string(::getpid());
  for (const char* body : {"exit 0", ": > \"$2.$3\"; exit 0"}) {
    script(kFixtures + "/bin/gcore", body);
    Appliance a = start("livecore=\"true\" nonblocking=\"true\"");
    std::map<std::string, Offer> offers;
    const auto files = a.all(&offers);
    EXPECT_EQ(kOk, a.finish()) << body;
    EXPECT_EQ(0u, files.count(name)) << body;
    for (const auto& o : offers) EXPECT_NE("LiveCore", o.second.type) << body << ": " << o.first;
    EXPECT_EQ(1u, files.count("diag.log")) << body;
    EXPECT_FALSE(exists(logDir() + "/" + name)) << body;
  }
  ::setenv("PATH", path.c_str(), 1);
}

TEST_F(LogTransfer, RestartRunsOnlyAfterTheFinish) {
  script(kFixtures + "/restart", "echo \"$@\" >> " + kFixtures + "/restart.calls");
  Appliance a = start("restarthyxagent=\"true\"");
  Offer o;
  ASSERT_TRUE(a.nextOffer(o));
  EXPECT_FALSE(exists(kFixtures + "/restart.calls"));
  a.answer(o.uuid, "END");
  a.all();
  EXPECT_EQ(kOk, a.finish());
  for (int i = 0; i < 100 && !exists(kFixtures + "/restart.calls"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ("restart\n", readFile(kFixtures + "/restart.calls"));
}

// A provider whose service gathers application logs: it refuses with `refuse`, or hands
// back `files` from a thread of its own.
struct AppLogs {
  int refuse = 0;
  std::vector<std::string> files;
};

class StandInGatherService : public GatherAppLogsService {
 public:
  StandInGatherService(JobSession* s, AppLogs& a) : GatherAppLogsService(s), a_(a) {}
  ~StandInGatherService() override {
    if (worker_.joinable()) worker_.join();
  }
  std::string serviceType() override { return "stand-in"; }
  int start() override { return 0; }
  int stop() override { return 0; }
  bool IsServiceReady() const override { return true; }
  bool IsServiceStopped() const override { return true; }
  int gatherAppLogs(AsyncEvent<ExecutionContext>* event) override {
    if (a_.refuse) return a_.refuse;
    worker_ = std::thread([event]() {
      const ExecutionResult result(COMPLETED, 0);
      auto final = std::make_shared<AsyncEvent<ExecutionResult>>();
      event->set(ExecutionContext(final, std::make_shared<ExecutionResult>(result)));
      final->set(result);
    });
    return 0;
  }
  std::vector<std::string> getAppLogFiles() const override { return a_.files; }

 private:
  AppLogs& a_;
  std::thread worker_;
};


// Application logs of a provider are offered as "Applog" and deleted once sent; a service
// that refuses to gather leaves the others' logs and the agent's own files to go.
TEST_F(LogTransfer, ApplicationLogsOfTheProviders) {
  const std::string app = kFixtures + "/app.log", stale = kFixtures + "/stale.log";
  AppLogs refusing, giving;
  refusing.refuse = 5;
  refusing.files = {stale};  // what it gathered for some earlier job: not this one's
  giving.files = {app};
  agent_session_test::StandInProvider first(ServiceProvider::GATHERLOG), second(ServiceProvider::GATHERLOG);
  first.gatherLogs = [&](ServiceProvider*, JobSession* s) { return new StandInGatherService(s, refusing); };
  second.gatherLogs = [&](ServiceProvider*, JobSession* s) { return new StandInGatherService(s, giving); };
  auto& providers = KeldoraSingleton<ServiceProviderManager>::ref().getProviders();
  providers.push_back(&first);
  providers.push_back(&second);
  writeFile(app, "application log\n");
  writeFile(stale, "earlier\n");
  Appliance a = start("applog=\"true\" maxfilestreams=\"100\"");
  std::map<std::string, Offer> offers;
  Offer o;
  for (size_t i = 0; i < defaults().size() + 1 && a.nextOffer(o, 20); ++i) offers[o.name] = o;
  providers.clear();
  ASSERT_EQ(1u, offers.count("app.log")) << a.last();
  EXPECT_EQ(0u, offers.count("stale.log"));
  EXPECT_EQ("Applog", offers.at("app.log").type);
  EXPECT_EQ("application log\n", a.begin(offers.at("app.log")));
  EXPECT_FALSE(exists(app));
  for (const auto& f : offers) a.answer(f.second.uuid, "END");
  EXPECT_EQ(kOk, a.client().next());
  EXPECT_EQ("earlier\n", readFile(stale));
}

}  // namespace
