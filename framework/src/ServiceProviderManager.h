#pragma once
// Loads the statically linked providers through the ACE service configurator at daemon
// start, initialises the storage manager after them, and hands the loaded providers to
// every job.

#include <list>
#include <string>
#include <vector>

#include <ace/Global_Macros.h>

class ACE_Service_Object;
class ServiceProvider;

class ServiceProviderManager {
 public:
  // The factory of a static provider service, as ACE_FACTORY_DEFINE makes it.
  typedef ACE_Service_Object* (*ProviderFactory)(ACE_Service_Object_Exterminator*);

  ServiceProviderManager() = default;
  virtual ~ServiceProviderManager() = default;

  // Makes a provider's factory known under one of the static service names
  // ("OracleProvider", "DASProvider", "GenericProvider", "StorageMgmtProvider"); only
  // providers made known before initProviders are loaded. False for another name.
  static bool registerProviderFactory(const std::string& serviceName, ProviderFactory factory);

  virtual int initProviders(const std::string& agentInstallPath);
  virtual int finiProviders();
  virtual std::vector<ServiceProvider*>& getProviders() { return providers_; }
  virtual std::string getConfigFilePath(const std::string& filename);
  virtual bool isFileExists(const std::string& filename);
  virtual int setVSSConnectorParams(std::list<std::string>& configParams);
  virtual int setDasConnectorParams(std::list<std::string>& configParams);
  virtual int setOracleConnectorParams(std::list<std::string>& configParams);
  virtual int setGenericConnectorParams(std::list<std::string>& configParams);
  virtual int setCustomappConnectorParams(std::list<std::string>& configParams);
  virtual int setNasConnectorParams(std::list<std::string>& configParams);
  virtual int setRawLvmConnectorParams(std::list<std::string>&) { return 0; }
  virtual int setKVMConnectorParams(std::list<std::string>&) { return 0; }
  virtual int setSystemStateConnectorParams(std::list<std::string>& configParams);
  virtual bool addConfigFileParams(const std::string& fname, std::list<std::string>& configParams);

  // The configurator's arguments for the given parameters: "ZERIzoze" and the
  // parameters in order, each quoted when it holds blanks.
  static std::vector<std::string> buildArguments(const std::list<std::string>& configParams);

 protected:
  // Registers the named static service once per process; false when no factory is known.
  virtual bool registerStaticService(const std::string& serviceName);
  // The parameter steps and their order; the list the configurator gets.
  virtual int collectParams(std::list<std::string>& configParams);

 private:
  bool initialized_ = false;
  std::vector<ServiceProvider*> providers_;
};
