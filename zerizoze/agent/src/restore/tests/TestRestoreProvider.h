#pragma once
// "TestRestore": a provider for tests of the restore dialogue. Its service claims every
// volume set it is given unless the job's policy options say "claim#no"; every other step
// is journaled under its word and returns the code of the option "<word>#<code>" (0
// without one), touching no storage. "files#a,b" has it hand over files of those names,
// each holding its name; "bytes#N" counts N bytes copied by the application mount;
// "rebalance#yes" reports a rebalance after the application unmount; "given#yes" has the
// import of live volumes journal the restore options and the log-mount volumes it holds.

#include <cstdio>
#include <cstdlib>
#include <sstream>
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
#include "qrn/common/config/XmlCommand.h"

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
  int prepareApplicationsForRestore_Impl(std::shared_ptr<ExecutionResult>) override { return step("prepare"); }
  int processApplicationsPostRestore_Impl(std::shared_ptr<ExecutionResult>) override { return step("postrestore"); }
  int syncLiveVolumesFromStagingVolumes_Impl(std::shared_ptr<ExecutionResult>) override { return step("sync"); }
  int scanMappedVolumes_Impl(std::shared_ptr<ExecutionResult>) override { return step("scan"); }
  int mountMappedVolumes_Impl(std::shared_ptr<ExecutionResult>) override { return step("mountvols"); }
  int mountMappedApplications_Impl(std::shared_ptr<ExecutionResult>, std::vector<DiskMapDetails>, AppMappings&,
                                   bool) override {
    stats[16] += std::strtoull(option("bytes").c_str(), nullptr, 10);
    return step("mountapps");
  }
  int unmountMappedApplications_Impl(std::shared_ptr<ExecutionResult>) override {
    if (option("rebalance") == "yes") setRebalanceCompleted(true);
    return step("unmountapps");
  }
  int unmountMappedVolumes_Impl(std::shared_ptr<ExecutionResult>, bool isfail) override {
    return step(isfail ? "unmountvols-fail" : "unmountvols");
  }
  int unmountLiveVolumes_Impl(std::shared_ptr<ExecutionResult>) override { return step("unmountlive"); }
  int exportLiveVolumes_Impl(std::shared_ptr<ExecutionResult>) override { return step("exportlive"); }
  int importLiveVolumes_Impl(std::shared_ptr<ExecutionResult>) override {
    if (option("given") == "yes") {
      std::string vols;
      for (const std::string& text : getLogMountedVolumesXml()) {
        XmlCommandPtr v(XmlCommand::deserialize(text));
        vols += std::string(vols.empty() ? "" : ",") + (v ? v->name + ":" + v->optValue("n", "") : "?");
      }
      journal().add("given options=" + getRestoreOptions() + " logvols=" + vols);
    }
    return step("importlive");
  }
  int mountLiveVolumes_Impl(std::shared_ptr<ExecutionResult>) override { return step("mountlive"); }
  int prepareVolumesForMigration_Impl(std::shared_ptr<ExecutionResult>) override { return step("migrateprep"); }
  int restoreApplications_Impl(std::shared_ptr<ExecutionResult>) override { return step("restoreapps"); }
  int getRestoreConfigFiles_Impl(std::shared_ptr<ExecutionResult>, std::multimap<std::string, FILE*>& files) override {
    std::stringstream names(option("files"));
    std::string name;
    while (std::getline(names, name, ',')) {
      FILE* f = std::tmpfile();
      if (!f) continue;
      std::fputs(name.c_str(), f);
      std::fflush(f);
      files.emplace(name, f);
    }
    return step("files");
  }
  int unmountAppInstance(ManagedEntity&, NameValueCollection&) override { return 0; }
  std::shared_ptr<Application> getMountedAppInstance(std::map<std::string, std::string>&, ManagedEntity&,
                                                     NameValueCollection&, bool) override {
    return nullptr;
  }
  std::shared_ptr<Application> getSavedAppInstance(ManagedEntity&) override { return nullptr; }
  bool isApplicationSupported(ManagedEntity&) override { return true; }

 private:
  int step(const std::string& word) {
    journal().add(word);
    return std::atoi(option(word).c_str());
  }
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
