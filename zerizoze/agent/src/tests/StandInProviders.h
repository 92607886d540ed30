#pragma once
// Dialogue tests with stand-in providers: a provider that offers one service kind, made
// by the test's function, and a fixture that loads such providers for one test only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/HypervisorMountService.h"
#include "framework/src/MaintenanceServices.h"
#include "framework/src/PreflightCheckService.h"
#include "framework/src/ResyncAppService.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/ServiceProviderManager.h"
#include "zerizoze/agent/src/tests/AgentSessionTest.h"

namespace agent_session_test {

class StandInProvider : public ServiceProvider {
 public:
  template <class Service>
  using Make = std::function<Service*(ServiceProvider*, JobSession*)>;

  explicit StandInProvider(SERVICE_TYPE kind) : ServiceProvider("stand-in", "", 1, 0), kind_(kind) {}
  bool isInstanceSupported(const std::string&) override { return true; }
  bool isServiceSupported(SERVICE_TYPE type) override { return type == kind_; }
  int createDiscoveryService(DiscoveryService**, JobSession*) override { return 22; }
  int createBackupService(BackupService**, JobSession*) override { return 22; }
  int createRestoreService(RestoreService**, JobSession*) override { return 22; }
  int createTruncateAppLogsService(TruncateAppLogsService**, JobSession*) override { return 22; }
  int createPreflightCheckService(PreflightCheckService** out, JobSession* s) override { return made(preflight, out, s); }
  int createResyncService(ResyncAppService** out, JobSession* s) override { return made(resync, out, s); }
  int createHypervisorMountService(HypervisorMountService** out, JobSession* s) override {
    return made(hypervisor, out, s);
  }
  int createGatherAppLogsService(GatherAppLogsService** out, JobSession* s) override { return made(gatherLogs, out, s); }

  Make<PreflightCheckService> preflight;
  Make<ResyncAppService> resync;
  Make<HypervisorMountService> hypervisor;
  Make<GatherAppLogsService> gatherLogs;

 private:
  template <class Service>
  int made(const Make<Service>& make, Service** out, JobSession* s) {
    *out = make ? make(this, s) : nullptr;
    return *out ? 0 : 22;
  }
  SERVICE_TYPE kind_;
};

class StandInProvidersTest : public AgentSessionTest {
 protected:
  void TearDown() override {
    AgentSessionTest::TearDown();
    KeldoraSingleton<ServiceProviderManager>::ref().getProviders().clear();
  }
  // A new provider of `kind`, loaded after those before it; the test sets its maker.
  StandInProvider& provide(ServiceProvider::SERVICE_TYPE kind) {
    keep_.emplace_back(new StandInProvider(kind));
    KeldoraSingleton<ServiceProviderManager>::ref().getProviders().push_back(keep_.back().get());
    return *keep_.back();
  }

 private:
  std::vector<std::unique_ptr<StandInProvider>> keep_;
};

}  // namespace agent_session_test
