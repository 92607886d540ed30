#pragma once
// "TestApp": a provider for tests of the backup dialogue. It takes the items of type
// "TestApp", builds one staging target per application (one staging record named after
// the application's compuuid, its live volume on one LUN), copies nothing, and returns
// from each step the code the item's options name ("<step>#<code>", for instance
// "sync#5282|cleanup#5092"). Every step it runs is journaled, and so are the NAS
// volume maps of the items it takes, and the allocation unit of each staging record that
// the job turns into an ASM target (its records are ASM sources: only a job that sees an
// ASM instance running does so). A provider of another name takes the items of that type
// instead, for jobs with two providers.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentutils/NASVolumeMap.h"
#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/entity/Application.h"
#include "framework/src/tests/TestJournal.h"
#include "framework/src/managedservices/BackupService.h"
#include "framework/src/vdsmanager/VdsTypes.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "framework/src/volumes/StagingVolumeDetails.h"

namespace testapp {

using Journal = testsupport::Journal;

inline Journal& journal() {
  static Journal j;
  return j;
}

// Volume-set metadata a test gives the target of that uuid (in-process tests only).
inline std::map<std::string, std::string>& metadataFor() {
  static std::map<std::string, std::string> m;
  return m;
}

// A staging target without storage: its records and extents are what the test gave it.
class Target : public BackupVolumeSet {
 public:
  Target(const std::string& uuid, const std::string& lun) : lun_(lun) {
    setUuid(uuid);
    StagingVolumeDetails d;
    d.setUuid(uuid);
    d.setSize(1 << 20);
    d.setDesiredSize(2 << 20);
    d.setAsmSrc(true);
    records_.push_back(d);
  }
  std::vector<StagingVolumeDetails> getStagingVolumeDetails() override { return records_; }
  int setStagingVolumeDetails(const std::vector<StagingVolumeDetails>& r) override {
    for (const StagingVolumeDetails& d : r)
      if (d.isAsmTgt()) journal().add("asm " + d.getUuid() + " au=" + std::to_string(d.getAsmAuSize()));
    records_ = r;
    return 0;
  }
  int getLiveVolumeGroupExtents(std::vector<LunExtent>& e) override {
    e.emplace_back(lun_, 0, 1 << 20);
    return 0;
  }
  int getMetadata(std::string& out) override {
    auto it = metadataFor().find(getUuid());
    out = it != metadataFor().end() ? it->second : "<volumeSet uuid=\"" + getUuid() + "\"/>";
    return 0;
  }
  int initStagingVolumeDetails(const std::string& metadata) override {
    journal().add("catalog " + getUuid() + (metadata.find("<volumeSet") != std::string::npos ? " volumeSet" : ""));
    return 0;
  }
  int getVolumeConfigFiles(std::multimap<std::string, FILE*>&) const override { return 0; }
  int scanMappedVolumes(const bool&, bool&) override { return 0; }
  int unmountMappedVolumes(bool) override { return 0; }
  int prepareMappedVolumes(bool) override { return 0; }
  int exportMappedVolumes() override { return 0; }
  std::vector<StagingVolumeDetails> records_;

 private:
  std::string lun_;
};

class Service : public BackupService {
 public:
  Service(ServiceProvider* p, JobSession* s, const std::string& type = "TestApp") : BackupService(p, s), type_(type) {}

  int isAppSupported_Impl(BackupItem& item) override { return item.getType() == type_ ? 1 : 0; }
  int addAppForSnapshot_Impl(BackupItem& item, std::vector<LunDesc>&) override {
    auto app = std::make_shared<Application>(item.getName(), item.getName(), item.getType(), "", "");
    applications_.push_back(app);
    items_.push_back(item);
    for (const NASVolumeMap& m : item.getNasVolumeMaps())
      journal().add("nas " + item.getName() + " name=" + m.getVolName() + " uuid=" + m.getVolUuid() +
                    " parent=" + m.getParentVolume() + " junction=" + m.getJunctionPath() +
                    " relative=" + m.getRelativePath() + " mount=" + m.getMntpt() + " export=" + m.getExportPath());
    return code("add");
  }
  int identifyBackupTargets_Impl(std::shared_ptr<ExecutionResult>, std::map<std::string, FILE*> files) override {
    for (const BackupItem& i : items_)
      pushTargets(std::make_shared<Target>(i.getAppCompUuid().empty() ? "vs-" + i.getName() : i.getAppCompUuid(),
                                           "6D0C4E20000000000000000000000042"));
    journal().add("identify files=" + std::to_string(files.size()));
    // A second identification of the same job (an in-band custom application's) has
    // its own step name, so a test can fail only that one.
    return code(identified_++ == 0 ? "identify" : "reidentify");
  }
  int prepareApplications_Impl(std::shared_ptr<ExecutionResult>) override { return code("prepareapp"); }
  int preFreezeApplications_Impl(std::shared_ptr<ExecutionResult>) override { return code("prefreeze"); }
  int freezeApplications_Impl(std::shared_ptr<ExecutionResult>) override { return code("freeze"); }
  int doSnapshot_Impl(std::shared_ptr<ExecutionResult>) override { return code("snapshot"); }
  int postFreezeApplications_Impl(std::shared_ptr<ExecutionResult>) override { return code("postfreeze"); }
  int syncStagingVolumes_Impl(std::shared_ptr<ExecutionResult>) override {
    for (auto& t : backupTargets_)
      for (const StagingVolumeDetails& d : t->getStagingVolumeDetails())
        journal().add("index " + d.getUuid() + "=" + d.getIndexFile());
    return code("sync");
  }
  int exportStagingVolumes_Impl(std::shared_ptr<ExecutionResult>) override { return code("export"); }
  int unfreezeApplications_Impl(std::shared_ptr<ExecutionResult>) override { return code("unfreeze"); }
  int saveMetadata_Impl() override { return code("save"); }
  int cleanupPostSnapshot_Impl(std::shared_ptr<ExecutionResult>, bool errPath) override {
    return code(errPath ? "cleanuperr" : "cleanup");
  }
  int postSendAppMetadata_Impl(std::shared_ptr<ExecutionResult>) override { return code("postsend"); }
  int getBackupConfigFiles_Impl(std::shared_ptr<ExecutionResult>, std::multimap<std::string, FILE*>&) override {
    return code("configfiles");
  }

 private:
  int code(const std::string& step) {
    journal().add(step);
    for (const BackupItem& i : items_) {
      std::string v;
      if (PolicyOptionsParser(i.getOptions()).findValue(step, v)) return std::atoi(v.c_str());
    }
    return 0;
  }
  std::string type_;
  std::vector<BackupItem> items_;
  int identified_ = 0;
};

class Provider : public ServiceProvider {
 public:
  explicit Provider(const std::string& type = "TestApp") : ServiceProvider(type, "test provider", 1, 0), type_(type) {}
  bool isInstanceSupported(const std::string& type) override { return type == type_; }
  bool isServiceSupported(SERVICE_TYPE t) override { return t == BACKUP; }
  int createDiscoveryService(DiscoveryService**, JobSession*) override { return 1; }
  int createBackupService(BackupService** out, JobSession* s) override {
    *out = new Service(this, s, type_);
    return 0;
  }
  int createRestoreService(RestoreService**, JobSession*) override { return 1; }
  int createTruncateAppLogsService(TruncateAppLogsService**, JobSession*) override { return 1; }

 private:
  std::string type_;
};

}  // namespace testapp
