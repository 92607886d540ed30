#pragma once
// Plain records of the storage-management jobs; sizes are decimal texts.

#include <string>
#include <vector>

struct LvmInfo {
    std::string vgName;
    std::string lvName;
    std::string totalBytes;
    std::vector<std::string> pvs;
};

struct VolumeGroupInfo {
    std::string name;
    std::string extentSize;
    std::string total;
    std::string free;
    std::vector<std::string> tags;
};
