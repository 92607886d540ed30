#pragma once
// "TestRestore": a provider for tests of the restore dialogue. Its service claims every
// volume set it is given unless the job's policy options say "claim#no", and its
// application preparation returns the code of the option "prepare#<code>". Every step it
// runs is journaled.

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/entity/Application.h"
#include "framework/src/entity/ManagedEntity.h"
#include "framework/src/managedservices/RestoreService.h"
#include "framework/src/tests/TestJournal.h"
#include "framework/src/volumes/RestoreVolumeSet.h"

namespace testrestore {

inline testsupport::Journal& journal() {
  static testsupport::Journal j;
  return j;
}

class Service : public RestoreService {
 public:
  Service(ServiceProvider* p, JobSession* s) : RestoreService(p, s) {}

  int initializeRestoreTargets_Impl(std::shared_ptr<ExecutionResult>, std::string,
                                    std::vector<std::shared_ptr<RestoreVolumeSet>> sets,
                                    std::map<std::string, FILE*>) override {
    journal().add("init sets=" + std::to_string(sets.size()));
    if (option("claim") != "no") volumeSets_ = sets;
    return 0;
  }
  int prepareApplicationsForRestore_Impl(std::shared_ptr<ExecutionResult>) override {
    journal().add("prepare");
    return std::atoi(option("prepare").c_str());
  }
  int processApplicationsPostRestore_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
  int syncLiveVolumesFromStagingVolumes_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
  int unmountAppInstance(ManagedEntity&, NameValueCollection&) override { return 0; }
  std::shared_ptr<Application> getMountedAppInstance(std::map<std::string, std::string>&, ManagedEntity&,
                                                     NameValueCollection&, bool) override {
    return nullptr;
  }
  std::shared_ptr<Application> getSavedAppInstance(ManagedEntity&) override { return nullptr; }
  bool isApplicationSupported(ManagedEntity&) override { return true; }

 private:
  std::string option(const std::string& key) {
    std::string v;
    PolicyOptionsParser(getDataMovementOptions()).findValue(key, v);
    return v;
  }
};

class Provider : public ServiceProvider {
 public:
  Provider() : ServiceProvider("TestRestore", "test provider", 1, 0) {}
  bool isInstanceSupported(const std::string&) override { return false; }
  bool isServiceSupported(SERVICE_TYPE t) override { return t == RESTORE; }
  int createDiscoveryService(DiscoveryService**, JobSession*) override { return 1; }
  int createBackupService(BackupService**, JobSession*) override { return 1; }
  int createRestoreService(RestoreService** out, JobSession* s) override {
    *out = new Service(this, s);
    return 0;
  }
  int createTruncateAppLogsService(TruncateAppLogsService**, JobSession*) override { return 1; }
};

}  // namespace testrestore
