#pragma once
// Time-zone names of the operating system against the database's; no table is loaded,
// so every name maps to itself.

#include <map>
#include <string>

class OracleInstanceTZMap {
public:
    OracleInstanceTZMap() = default;
    virtual ~OracleInstanceTZMap() = default;

    int init(const std::string&) { return 0; }
    std::string lookupDBTZ(const std::string& ostz) const { return ostz; }
    std::string lookupOSTZ(const std::string& dbtz) const { return dbtz; }

private:
    bool initialized_ = false;
    std::string mapFilepath_;
    std::map<std::string, std::string> oracleInstanceTZMap_;
};
