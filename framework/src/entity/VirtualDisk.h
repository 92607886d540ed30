#pragma once
// One disk of a virtual machine: its file and, as a hypervisor service fills them, its
// backup file, snapshots, sizes and controller. A plain record, held by shared pointer.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum VirtualDiskType { VFIXED = 0, VPASSTHROUGH = 1 };

struct VirtualDisk {
  std::string volume;
  std::string fileName;
  std::string sourceFileName;
  std::vector<std::string> snapDiskFiles;
  std::string parentVhd;
  VirtualDiskType type = VFIXED;
  bool bootVolume = false;
  uint64_t allocatedCapacity = 0;
  uint64_t capacity = 0;
  std::string diskId;
  std::string diskType;
  std::string controllerId;
  std::string controllerType;
  std::string controllerIdentifier;
  uint64_t fileSize = 0;
  std::string errMsg;
};

typedef std::shared_ptr<VirtualDisk> VirtualDiskPtr;
