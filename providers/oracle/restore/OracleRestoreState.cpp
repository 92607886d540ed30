/*
 * Keeps, per SID and for the whole process, the mount point or log stem, the point in time and the
 * log mounts that one step records and another looks up. One mutex guards all the static
 * containers, and each public call locks it once, so a find followed by a record is not atomic.
 * Find calls leave the entry in place, take calls remove it, and forgetMounts works the other way
 * round, from mounts to the SIDs that use them.
 */
#include "providers/oracle/restore/OracleRestoreState.h"

#include <algorithm>

std::mutex OracleRestoreState::mtx_;
OracleRestoreState::Map OracleRestoreState::db2dbmpmap_;
OracleRestoreState::Map OracleRestoreState::db2pitmap_;
std::map<std::string, std::vector<std::string>> OracleRestoreState::db2logmountsmap_;
std::set<std::string> OracleRestoreState::stems_;

namespace {

// m is a volume of the log image mounted under stem: stem, "_" and a number.
bool volumeOfStem(const std::string& m, const std::string& stem)
{
    // With stem "/mnt/a", "/mnt/a_2" matches, while "/mnt/a_", "/mnt/ab_2" and "/mnt/a_2x" do not.
    // The size test comes first so that the index of the underscore lies inside m.
    return !stem.empty() && m.size() > stem.size() + 1 && m.compare(0, stem.size(), stem) == 0 &&
           m[stem.size()] == '_' &&
           m.find_first_not_of("0123456789", stem.size() + 1) == std::string::npos;
}

}  // namespace

void OracleRestoreState::record(Map& map, const std::string& sid, const std::string& value)
{
    std::lock_guard<std::mutex> lock(mtx_);
    // emplace keeps an existing value, so the old entry has to go first for the newest record to
    // win.
    map.erase(sid);
    map.emplace(sid, value);
}

// Returns false and leaves value untouched when sid has no entry. Locks mtx_ itself, and the mutex
// is not recursive, so a caller must not hold it.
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
    std::lock_guard<std::mutex> lock(mtx_);
    // A whole mount point replaces an earlier stem, so the mark goes too; otherwise forgetMounts
    // would match numbered siblings of this path.
    stems_.erase(sid);
    db2dbmpmap_[sid] = mountpoint;
}

void OracleRestoreState::recordLogStem(const std::string& sid, const std::string& stem)
{
    std::lock_guard<std::mutex> lock(mtx_);
    stems_.insert(sid);
    db2dbmpmap_[sid] = stem;
}

bool OracleRestoreState::findMountpoint(const std::string& sid, std::string& mountpoint)
{
    return find(db2dbmpmap_, sid, mountpoint, false);
}

bool OracleRestoreState::takeMountpoint(const std::string& sid, std::string& mountpoint)
{
    // Does not go through find, because the stem mark must disappear under the same lock as the
    // entry.
    std::lock_guard<std::mutex> lock(mtx_);
    auto it = db2dbmpmap_.find(sid);
    if (it == db2dbmpmap_.end())
        return false;
    mountpoint = it->second;
    db2dbmpmap_.erase(it);
    stems_.erase(sid);
    return true;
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
    // An empty list leaves no entry, which lets forgetMounts fall back to the stem test.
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
    // Walks only SIDs with a mount point or stem; log mounts or a point in time recorded alone
    // stay.
    for (auto it = db2dbmpmap_.begin(); it != db2dbmpmap_.end();) {
        bool mine = listed(it->second);
        auto logs = db2logmountsmap_.find(it->first);
        if (!mine && logs != db2logmountsmap_.end())
            mine = std::any_of(logs->second.begin(), logs->second.end(), listed);
        // A stem recorded without its log mounts: one of these mounts is one of its volumes.
        // A whole mount point is never a stem: another job's "/mnt/a_2" is not "/mnt/a".
        if (!mine && logs == db2logmountsmap_.end() && stems_.count(it->first) != 0)
            mine = std::any_of(mounts.begin(), mounts.end(),
                               [&](const std::string& m) { return volumeOfStem(m, it->second); });
        if (!mine) {
            ++it;
            continue;
        }
        // The key is copied and used for the other containers before the erase below invalidates
        // it.
        dropped.push_back(it->first);
        db2pitmap_.erase(it->first);
        stems_.erase(it->first);
        if (logs != db2logmountsmap_.end())
            db2logmountsmap_.erase(logs);
        it = db2dbmpmap_.erase(it);
    }
    return dropped;
}
