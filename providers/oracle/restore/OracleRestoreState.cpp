#include "providers/oracle/restore/OracleRestoreState.h"

#include <algorithm>

std::mutex OracleRestoreState::mtx_;
OracleRestoreState::Map OracleRestoreState::db2dbmpmap_;
OracleRestoreState::Map OracleRestoreState::db2pitmap_;
std::map<std::string, std::vector<std::string>> OracleRestoreState::db2logmountsmap_;

void OracleRestoreState::record(Map& map, const std::string& sid, const std::string& value)
{
    std::lock_guard<std::mutex> lock(mtx_);
    map.erase(sid);
    map.emplace(sid, value);
}

bool OracleRestoreState::find(Map& map, const std::string& sid, std::string& value, bool erase)
{
    std::lock_guard<std::mutex> lock(mtx_);
    auto it = map.find(sid);
    if (it == map.end())
        return false;
    value = it->second;
    if (erase)
        map.erase(it);
    return true;
}

void OracleRestoreState::recordMountpoint(const std::string& sid, const std::string& mountpoint)
{
    record(db2dbmpmap_, sid, mountpoint);
}

bool OracleRestoreState::findMountpoint(const std::string& sid, std::string& mountpoint)
{
    return find(db2dbmpmap_, sid, mountpoint, false);
}

bool OracleRestoreState::takeMountpoint(const std::string& sid, std::string& mountpoint)
{
    return find(db2dbmpmap_, sid, mountpoint, true);
}

void OracleRestoreState::recordPointInTime(const std::string& sid, const std::string& pit)
{
    record(db2pitmap_, sid, pit);
}

bool OracleRestoreState::findPointInTime(const std::string& sid, std::string& pit)
{
    return find(db2pitmap_, sid, pit, false);
}

bool OracleRestoreState::takePointInTime(const std::string& sid, std::string& pit)
{
    return find(db2pitmap_, sid, pit, true);
}

void OracleRestoreState::recordLogMounts(const std::string& sid, const std::vector<std::string>& mounts)
{
    std::lock_guard<std::mutex> lock(mtx_);
    db2logmountsmap_.erase(sid);
    if (!mounts.empty())
        db2logmountsmap_.emplace(sid, mounts);
}

std::vector<std::string> OracleRestoreState::takeLogMounts(const std::string& sid)
{
    std::lock_guard<std::mutex> lock(mtx_);
    std::vector<std::string> mounts;
    auto it = db2logmountsmap_.find(sid);
    if (it != db2logmountsmap_.end()) {
        mounts = std::move(it->second);
        db2logmountsmap_.erase(it);
    }
    return mounts;
}

std::vector<std::string> OracleRestoreState::forgetMounts(const std::vector<std::string>& mounts)
{
    auto listed = [&](const std::string& m) { return std::find(mounts.begin(), mounts.end(), m) != mounts.end(); };
    std::lock_guard<std::mutex> lock(mtx_);
    std::vector<std::string> dropped;
    for (auto it = db2dbmpmap_.begin(); it != db2dbmpmap_.end();) {
        bool mine = listed(it->second);
        auto logs = db2logmountsmap_.find(it->first);
        if (!mine && logs != db2logmountsmap_.end())
            mine = std::any_of(logs->second.begin(), logs->second.end(), listed);
        // A stem recorded without its log mounts: one of these mounts cut before its last "_".
        if (!mine && logs == db2logmountsmap_.end())
            for (const std::string& m : mounts) {
                const size_t u = m.rfind('_');
                if (u != std::string::npos && u > 0 && m.compare(0, u, it->second) == 0 && it->second.size() == u)
                    mine = true;
            }
        if (!mine) {
            ++it;
            continue;
        }
        dropped.push_back(it->first);
        db2pitmap_.erase(it->first);
        if (logs != db2logmountsmap_.end())
            db2logmountsmap_.erase(logs);
        it = db2dbmpmap_.erase(it);
    }
    return dropped;
}
