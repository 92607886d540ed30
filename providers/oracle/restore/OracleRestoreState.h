#pragma once
// What one job of a multi-step restore leaves for a later job of the same process: the
// mount point recorded for a database SID (db2dbmpmap_) and a recovery point in time
// (db2pitmap_, milliseconds as decimal text). The maps live in memory for the life of
// the process and are shared by the restore services of every job; each call below is
// one atomic step under one process-wide lock.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class OracleRestoreState {
public:
    // Replaces what was recorded for sid (erase and insert as one step).
    static void recordMountpoint(const std::string& sid, const std::string& mountpoint);
    // The same for the stem of a log image's mount points (each the stem, "_" and a number).
    static void recordLogStem(const std::string& sid, const std::string& stem);
    // Copies the entry into mountpoint; false (mountpoint untouched) when there is none.
    static bool findMountpoint(const std::string& sid, std::string& mountpoint);
    // Reads and erases the entry in one step, so two jobs never both take it.
    static bool takeMountpoint(const std::string& sid, std::string& mountpoint);

    // The whole log mount points an earlier step mounted for sid, beside the stem that
    // recordMountpoint keeps; taking them erases them.
    static void recordLogMounts(const std::string& sid, const std::vector<std::string>& mounts);
    static std::vector<std::string> takeLogMounts(const std::string& sid);
    // Drops what was recorded from these mount points (whole, or a recorded log stem that
    // one of them is with "_" and a number), with the point in time of the same SID, as
    // their job unmounts them; returns the SIDs dropped.
    static std::vector<std::string> forgetMounts(const std::vector<std::string>& mounts);

    static void recordPointInTime(const std::string& sid, const std::string& pit);
    static bool findPointInTime(const std::string& sid, std::string& pit);
    static bool takePointInTime(const std::string& sid, std::string& pit);

private:
    using Map = std::map<std::string, std::string>;
    static void record(Map& map, const std::string& sid, const std::string& value);
    static bool find(Map& map, const std::string& sid, std::string& value, bool erase);

    static std::mutex mtx_;
    static Map db2dbmpmap_;
    static Map db2pitmap_;
    static std::map<std::string, std::vector<std::string>> db2logmountsmap_;
    // The SIDs whose db2dbmpmap_ entry is a log stem rather than a whole mount point.
    static std::set<std::string> stems_;
};
