#pragma once
// A hypervisor's virtual machine as a hypervisor-mount job names it, with the replicas and
// network interfaces a hypervisor service may describe. Plain records.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct HypervisorReplica {
  std::string name;
  std::string ip;
  bool isprimary = false;
  uint16_t health = 0;
  uint16_t state = 0;
  uint16_t mode = 0;
};

struct NetworkInterface {
  std::string name;
  std::string instance;
  std::string friendlyname;
  std::string macaddress;
  std::string portname;
  std::string switchname;
  std::string altportname;
  std::string altswitchname;
};

struct VirtualMachine {
  std::string name;
  std::string uuid;
  std::string dnsName;
  std::string path;
  std::string os;
  std::vector<HypervisorReplica> hypreplica;
  std::vector<NetworkInterface> netInterface;
  std::vector<std::string> ipAddresses;
  bool secureBootEnabled = false;
  uint64_t numberOfCpu = 0;
  bool limitProcessorFeatures = false;
  uint64_t memory = 0;
  bool dynamicMemoryEnabled = false;
  uint32_t targetMemBuff = 0;
  uint64_t reservation = 0;
  uint64_t limit = 0;
  uint16_t state = 0;
  std::string status;
  std::string platform;
  uint64_t generation = 0;
  std::string username;
  // Decrypted; never logged or sent back.
  std::string password;
  bool hasDetails = false;
};

typedef std::shared_ptr<VirtualMachine> VirtualMachinePtr;
