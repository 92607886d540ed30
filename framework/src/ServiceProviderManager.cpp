/*
 * Keeps a process-wide table of provider factories, turns the known ones into ACE static services
 * and starts the configurator on the connector files that exist. Factories have to be registered
 * first, because initProviders registers the services and collects their parameter files in one
 * pass through collectParams. It then processes the files, starts the storage manager and lastly
 * gathers the loaded providers from the ACE repository into providers_. An error in an earlier
 * step returns before providers_ is touched. finiProviders shuts down just the storage manager.
 */
#include "framework/src/ServiceProviderManager.h"

#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>

#include <ace/ARGV.h>
#include <ace/Service_Config.h>
#include <ace/Service_Object.h>
#include <ace/Service_Repository.h>
#include <ace/Service_Types.h>

#include "agentutils/AgentDirs.h"
#include "framework/src/ServiceProvider.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {
const char* const kOracleProvider = "OracleProvider";
const char* const kDasProvider = "DASProvider";
const char* const kGenericProvider = "GenericProvider";
const char* const kStorageMgmtProvider = "StorageMgmtProvider";

// One mutex guards both maps, since registerStaticService reads a factory and writes a descriptor
// in one step.
struct Registry {
  std::mutex mutex;
  std::map<std::string, ServiceProviderManager::ProviderFactory> factories;
  // Descriptors handed to the configurator must live as long as the process.
  std::map<std::string, std::unique_ptr<ACE_Static_Svc_Descriptor>> registered;
};

// Allocated on first use and never deleted, so it is there for callers that run during static
// initialisation, and the descriptors in it outlast static destruction.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

bool isKnownName(const std::string& name) {
  return name == kOracleProvider || name == kDasProvider || name == kGenericProvider ||
         name == kStorageMgmtProvider;
}
}  // namespace

bool ServiceProviderManager::registerProviderFactory(const std::string& serviceName,
                                                     ProviderFactory factory) {
  if (!isKnownName(serviceName) || !factory) return false;
  std::lock_guard<std::mutex> lock(registry().mutex);
  // A second factory under the same name replaces the first, but a descriptor already built for
  // that name keeps the old one in alloc_.
  registry().factories[serviceName] = factory;
  return true;
}

bool ServiceProviderManager::registerStaticService(const std::string& serviceName) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto f = r.factories.find(serviceName);
  if (f == r.factories.end()) return false;
  // A missing key yields an empty pointer here, which marks the first call for this name; later
  // calls find the descriptor, skip the insert and still return true.
  auto& slot = r.registered[serviceName];
  if (!slot) {
    slot.reset(new ACE_Static_Svc_Descriptor());
    // The descriptor keeps a bare pointer, so the name gets its own array that stays allocated
    // with it; std::string::copy writes no terminator, hence the separate one.
    char* name = new char[serviceName.size() + 1];
    serviceName.copy(name, serviceName.size());
    name[serviceName.size()] = '\0';
    slot->name_ = name;
    slot->type_ = ACE_SVC_OBJ_T;
    slot->alloc_ = f->second;
    // Lets ACE delete the provider object and its type wrapper when the service goes, so pointers
    // taken from the repository must not be deleted by their users.
    slot->flags_ = ACE_Service_Type::DELETE_THIS | ACE_Service_Type::DELETE_OBJ;
    slot->active_ = 1;
    ACE_Service_Config::insert(slot.get());
  }
  return true;
}

std::string ServiceProviderManager::getConfigFilePath(const std::string& filename) {
  if (filename.empty()) return filename;
  return KeldoraSingleton<AgentDirs>::ref().configDir() + "/" + filename;
}

bool ServiceProviderManager::isFileExists(const std::string& filename) {
  struct stat st;
  return !filename.empty() && stat(filename.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ServiceProviderManager::addConfigFileParams(const std::string& fname,
                                                 std::list<std::string>& configParams) {
  if (fname.empty()) return false;
  std::string fpath = getConfigFilePath(fname);
  if (!isFileExists(fpath)) return false;
  // The flag and the path go in as two neighbouring entries, the pair initProviders looks for;
  // with no file the list stays as it was.
  configParams.push_back("-f");
  configParams.push_back(fpath);
  return true;
}

// A missing file is no error: this and the setters that follow drop the result and return 0, and
// the list just gets no entry.
int ServiceProviderManager::setVSSConnectorParams(std::list<std::string>& p) {
  addConfigFileParams("vss_connector.conf", p);
  return 0;
}
int ServiceProviderManager::setDasConnectorParams(std::list<std::string>& p) {
  addConfigFileParams("das_connector.conf", p);
  return 0;
}
int ServiceProviderManager::setOracleConnectorParams(std::list<std::string>& p) {
  addConfigFileParams("oracle_connector.conf", p);
  return 0;
}
int ServiceProviderManager::setGenericConnectorParams(std::list<std::string>& p) {
  addConfigFileParams("generic_connector.conf", p);
  return 0;
}
int ServiceProviderManager::setCustomappConnectorParams(std::list<std::string>& p) {
  addConfigFileParams("customapp_connector.conf", p);
  return 0;
}
int ServiceProviderManager::setNasConnectorParams(std::list<std::string>& p) {
  addConfigFileParams("nas_connector.conf", p);
  return 0;
}
int ServiceProviderManager::setSystemStateConnectorParams(std::list<std::string>& p) {
  addConfigFileParams("systemstate_connector.conf", p);
  return 0;
}

int ServiceProviderManager::collectParams(std::list<std::string>& configParams) {
  // A provider's parameter file is passed only when that provider is linked in: the
  // configurator would refuse a directive for a service it does not know.
  int rc = 0;
  if (registerStaticService(kOracleProvider)) rc = setOracleConnectorParams(configParams);
  // A non-zero rc from an overridden setter stops the chain, so later providers are not even
  // registered.
  if (rc == 0 && registerStaticService(kDasProvider)) rc = setDasConnectorParams(configParams);
  if (rc == 0 && registerStaticService(kGenericProvider)) rc = setGenericConnectorParams(configParams);
  if (rc == 0 && registerStaticService(kStorageMgmtProvider)) {
    rc = setGenericConnectorParams(configParams);
  }
  return rc;
}

std::vector<std::string> ServiceProviderManager::buildArguments(
    const std::list<std::string>& configParams) {
  std::vector<std::string> out{"ZERIzoze"};
  for (const std::string& p : configParams) {
    // The list "-f", "/etc/my dir/a.conf" gives "ZERIzoze", "-f" and the path within double
    // quotes.
    if (p.find_first_of(" \t") != std::string::npos) {
      out.push_back("\"" + p + "\"");
    } else {
      out.push_back(p);
    }
  }
  return out;
}

int ServiceProviderManager::initProviders(const std::string&) {
  std::list<std::string> configParams;
  int rc = collectParams(configParams);
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "Failed configuring connector parameters, err = %d, exiting...\n", rc);
    return rc;
  }

  // The configurator is opened with the program name alone and then reads each "-f"
  // file of directives in order (its option parser mistakes the file arguments). The
  // agent has no default "svc.conf", which the configurator would otherwise require.
  std::vector<std::string> argv = buildArguments(configParams);
  ACE_ARGV args(true);
  args.add(argv[0].c_str());
  // The last four arguments mean: no logger key, static services kept, default svc.conf ignored,
  // debug flag ignored.
  int openRc = ACE_Service_Config::open(args.argc(), args.argv(), 0, false, true, true);
  for (auto it = configParams.begin(); openRc != -1 && it != configParams.end(); ++it) {
    // The path comes from the unquoted list, as added quotes would become part of the file name; a
    // lone "-f" at the end is passed over.
    if (*it != "-f" || std::next(it) == configParams.end()) continue;
    ++it;
    if (ACE_Service_Config::process_file(it->c_str()) == -1) openRc = -1;
  }
  if (openRc == -1) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "ACE_Service_Config::open failed with err = %d, exiting...\n", openRc);
    return -1;
  }

  rc = vdsManager().initialize();
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed initializing VDSMgr, err = %d, exiting...\n", rc);
    return rc;
  }

  ACE_Service_Repository* repo = ACE_Service_Repository::instance(1024);
  std::vector<ServiceProvider*> found;
  if (repo) {
    // false makes the iterator visit suspended services too.
    for (ACE_Service_Repository_Iterator it(*repo, false); !it.done(); it.advance()) {
      const ACE_Service_Type* entry = nullptr;
      if (it.next(entry) == 0 || !entry || !entry->type()) continue;
      std::string name = entry->name() ? entry->name() : "";
      if (name == "ACE_Service_Manager" || name == "ACE_Naming_Context") continue;
      // object() is an untyped pointer, so it is first taken as the common ACE base; dynamic_cast
      // then drops services that are not providers.
      auto* object = static_cast<ACE_Service_Object*>(const_cast<void*>(entry->type()->object()));
      auto* provider = dynamic_cast<ServiceProvider*>(object);
      if (!provider) continue;
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Found connector %s\n", name);
      found.push_back(provider);
    }
  }
  providers_.insert(providers_.end(), found.begin(), found.end());
  initialized_ = true;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Successfully initialized connectors\n");
  return 0;
}

int ServiceProviderManager::finiProviders() {
  int rc = vdsManager().shutdown();
  if (rc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "FAILED shuttingdown VDSMgr, err %d\n", rc);
    return rc;
  }
  return 0;
}
