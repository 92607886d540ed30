#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "agentutils/AgentDirs.h"
#include "framework/src/DiscoveryService.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/ServiceProviderManager.h"
#include "framework/src/vdsmanager/DefaultVdsManager.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

std::mutex gArgsMutex;
std::vector<std::string> gInitArgs;  // what the generic provider's init was given

class EchoDiscovery : public DiscoveryService {
 public:
  EchoDiscovery(ServiceProvider* p, JobSession* s) : DiscoveryService(p, s) {}
  int doDiscovery_Impl(std::shared_ptr<ExecutionResult> r, DISCOVERY_LEVEL, const char* options) override {
    r->setProgress(100);
    r->addErrorMsg(std::string("ran with ") + (options ? options : "(none)") + " on " + getProvider()->name());
    return 0;
  }
  int doDiscovery_Impl(std::shared_ptr<ExecutionResult>, DISCOVERY_LEVEL, const std::vector<std::string>&,
                       const std::vector<std::string>&, const std::vector<std::string>&, const char*) override {
    return 5100;
  }
};

class TestProvider : public ServiceProvider {
 public:
  explicit TestProvider(const std::string& name) : ServiceProvider(name, "test provider", 1, 0) {}
  int init(int argc, ACE_TCHAR** argv) override {
    if (name() == "GenericProvider") {
      std::lock_guard<std::mutex> lock(gArgsMutex);
      for (int i = 0; i < argc; ++i) gInitArgs.push_back(argv[i]);
    }
    return 0;
  }
  bool isInstanceSupported(const std::string& type) override { return type == "testapp"; }
  bool isServiceSupported(SERVICE_TYPE t) override { return t == DISCOVERY; }
  int createDiscoveryService(DiscoveryService** out, JobSession* session) override {
    *out = new EchoDiscovery(this, session);
    return 0;
  }
  int createBackupService(BackupService**, JobSession*) override { return 0; }
  int createRestoreService(RestoreService**, JobSession*) override { return 0; }
  int createTruncateAppLogsService(TruncateAppLogsService**, JobSession*) override { return 0; }
};

void destroyProvider(void* p) { delete static_cast<TestProvider*>(p); }

// What ACE_FACTORY_DEFINE makes: the object and the function that deletes it.
template <int N>
ACE_Service_Object* makeProvider(ACE_Service_Object_Exterminator* gobbler) {
  if (gobbler) *gobbler = destroyProvider;
  static const char* const names[] = {"OracleProvider", "DASProvider", "GenericProvider", "StorageMgmtProvider"};
  return new TestProvider(names[N]);
}

class TestVdsManager : public DefaultVdsManager {
 public:
  int initialize() override {
    ++inits;
    return 0;
  }
  int shutdown() override { return shutdownRc; }
  int inits = 0;
  int shutdownRc = 0;
};

class ProviderManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/providersXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    KeldoraSingleton<AgentDirs>::ref().setConfigDir(dir);
  }
  void TearDown() override {
    for (const char* f : {"oracle_connector.conf", "generic_connector.conf"}) unlink((dir + "/" + f).c_str());
    rmdir((dir + "/das_connector.conf").c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
};

bool waitFor(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

TEST_F(ProviderManagerTest, ParameterFilesAndArguments) {
  ServiceProviderManager m;
  std::list<std::string> params;
  EXPECT_FALSE(m.addConfigFileParams("", params));
  EXPECT_FALSE(m.addConfigFileParams("oracle_connector.conf", params));
  EXPECT_EQ(std::vector<std::string>{"ZERIzoze"}, ServiceProviderManager::buildArguments(params));

  std::ofstream(dir + "/oracle_connector.conf") << "\n";
  ASSERT_EQ(0, mkdir((dir + "/das_connector.conf").c_str(), 0700));  // not a regular file
  EXPECT_FALSE(m.addConfigFileParams("das_connector.conf", params));
  EXPECT_TRUE(m.addConfigFileParams("oracle_connector.conf", params));
  EXPECT_EQ((std::vector<std::string>{"ZERIzoze", "-f", dir + "/oracle_connector.conf"}),
            ServiceProviderManager::buildArguments(params));
  EXPECT_EQ((std::vector<std::string>{"ZERIzoze", "\"/cfg dir/a.conf\""}),
            ServiceProviderManager::buildArguments({"/cfg dir/a.conf"}));
  EXPECT_EQ("", m.getConfigFilePath(""));
  EXPECT_FALSE(ServiceProviderManager::registerProviderFactory("OtherProvider", makeProvider<0>));
}

TEST_F(ProviderManagerTest, LoadsRegisteredProvidersWithTheirParametersAndRunsTheirServices) {
  ASSERT_TRUE(ServiceProviderManager::registerProviderFactory("OracleProvider", makeProvider<0>));
  ASSERT_TRUE(ServiceProviderManager::registerProviderFactory("DASProvider", makeProvider<1>));
  ASSERT_TRUE(ServiceProviderManager::registerProviderFactory("GenericProvider", makeProvider<2>));
  ASSERT_TRUE(ServiceProviderManager::registerProviderFactory("StorageMgmtProvider", makeProvider<3>));
  std::ofstream(dir + "/oracle_connector.conf") << "# no directives\n";
  std::ofstream(dir + "/generic_connector.conf") << "static GenericProvider \"-x hello\"\n";
  TestVdsManager vds;
  setVdsManager(&vds);

  struct Probe : ServiceProviderManager {
    using ServiceProviderManager::collectParams;
  } m;
  ASSERT_EQ(0, m.initProviders("/unused"));
  EXPECT_EQ(1, vds.inits);

  std::vector<std::string> names;
  for (ServiceProvider* p : m.getProviders()) names.push_back(p->name());
  // In the order the providers were loaded: the jobs walk them so.
  EXPECT_EQ((std::vector<std::string>{"OracleProvider", "DASProvider", "GenericProvider", "StorageMgmtProvider"}),
            names);
  {
    std::lock_guard<std::mutex> lock(gArgsMutex);
    ASSERT_GE(gInitArgs.size(), 2u);
    EXPECT_EQ("-x", gInitArgs[gInitArgs.size() - 2]);
    EXPECT_EQ("hello", gInitArgs.back());
  }

  // The generic file is passed a second time for the storage-management provider.
  std::list<std::string> params;
  ASSERT_EQ(0, m.collectParams(params));
  EXPECT_EQ((std::vector<std::string>{"ZERIzoze", "-f", dir + "/oracle_connector.conf", "-f",
                                      dir + "/generic_connector.conf", "-f", dir + "/generic_connector.conf"}),
            ServiceProviderManager::buildArguments(params));

  // A job's use of a provider: find it, have it build its service, start, post, stop.
  ServiceProvider* generic = nullptr;
  for (ServiceProvider* p : m.getProviders()) {
    if (p->name() == "GenericProvider") generic = p;
  }
  ASSERT_NE(nullptr, generic);
  EXPECT_TRUE(generic->isInstanceSupported("testapp"));
  EXPECT_TRUE(generic->isServiceSupported(ServiceProvider::DISCOVERY));
  PreflightCheckService* none = nullptr;
  EXPECT_EQ(0, generic->createPreflightCheckService(&none, nullptr));
  EXPECT_EQ(nullptr, none);
  ResyncAppService* resync = nullptr;
  EXPECT_EQ(22, generic->createResyncService(&resync, nullptr));

  DiscoveryService* svc = nullptr;
  ASSERT_EQ(0, generic->createDiscoveryService(&svc, nullptr));
  ASSERT_NE(nullptr, svc);
  ASSERT_EQ(0, svc->start());
  ASSERT_TRUE(waitFor([&] { return svc->IsServiceReady(); }));
  AsyncEventCompletionCallback<ExecutionContext> contexts;
  AsyncEvent<ExecutionContext>* e = contexts.newAsyncEvent();
  ASSERT_EQ(0, svc->doDiscovery(e, DiscoveryService::WIDE, "opt=1"));
  ExecutionContext ctx;
  ASSERT_EQ(0, e->future().get(ctx));
  ExecutionResult r;
  ASSERT_EQ(0, ctx.getFutureResult()->future().get(r));
  EXPECT_TRUE(r.isCompleted());
  EXPECT_EQ(100, r.getProgress());
  EXPECT_EQ("ran with opt=1 on GenericProvider", r.getErrorMsg());
  svc->stop();
  ASSERT_TRUE(waitFor([&] { return svc->IsServiceStopped(); }));
  delete svc;

  vds.shutdownRc = 5;
  EXPECT_EQ(5, m.finiProviders());
  vds.shutdownRc = 0;
  EXPECT_EQ(0, m.finiProviders());
  setVdsManager(nullptr);
}
