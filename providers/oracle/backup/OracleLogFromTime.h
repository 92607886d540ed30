#pragma once
// Where an archive-log backup starts (its from time) and where it is split when a
// database backup of the same database began after that (its break time).

#include <cstdint>
#include <functional>
#include <string>

namespace oracle_logtime {

// What the run knows when it decides; times in milliseconds since the epoch unless noted.
struct FromTimeInputs {
    uint64_t archivetime = 0;      // start of this backup, one minute before the run began
    uint64_t logretentionday = 7;  // days
    uint64_t prevDBBeginPit = 0;   // seconds; 0 without a previous database backup
    uint64_t lastArchiveTime = 0;  // completion time the previous log backup recorded; 0 for none
    std::string nextFromTime;      // database time text the previous run recorded; "" for none
    uint64_t nowSeconds = 0;       // the clock, for the default of a first run
    std::string dbName;
};

// The archive-log backups already on the staging disk, as the staging folder and the
// database report them.
class StagingLogBackups {
public:
    virtual ~StagingLogBackups() = default;
    // Entries of the staging archive-log folder.
    virtual int fileCount() = 0;
    // Time of the latest archive-log backup with the tag; 0 when answered.
    virtual int latestBackupTime(const std::string& tag, std::string& time) = 0;
    // First time of archived logs with backup count 0 between the two times; "" for none.
    virtual int firstUnbackedTime(const std::string& requestedFrom, const std::string& backedUpFrom,
                                  std::string& firstTime) = 0;
};

struct FromTime {
    std::string fromtime;
    uint64_t fromtimenoconv = 0;  // ms when computed here; 0 when fromtime is a database text
    bool skipTzConvert = false;   // fromtime is already a database time
    bool useRetention = false;    // cut to the retention window
    uint64_t predbtime = 0;       // ms
};

// The millisecond time as the host's local "%Y-%m-%d %H:%M:%S".
std::string timeText(uint64_t millis);

FromTime computeFromTime(const FromTimeInputs& in, StagingLogBackups& staging);

// A host time text ("%Y-%m-%d %H:%M:%S", local) as the database's clock reads that instant;
// the text itself when the database keeps the host's time.
using ToDatabaseClock = std::function<std::string(const std::string& hostText)>;

// "" for no break; otherwise the database job's start as text. dbStartPit is in seconds,
// 0 when no database job runs. A from time of the database's clock (skipTzConvert) is set
// against that start in the database's clock, and the break is then a text of that clock
// too, as the RMAN driver takes both parts of the split unconverted.
std::string computeBreakTime(FromTime& from, uint64_t dbStartPit, const ToDatabaseClock& toDatabaseClock);

// A time of the database's clock ("YYYY-MM-DD HH24:MI:SS") as UTC seconds, by that
// clock's distance from now (dbNow, read from the database at nowUtc); false for a text
// that is no such time. A time past dbNow is now.
bool dbClockToUtc(const std::string& when, const std::string& dbNow, uint64_t nowUtc, uint64_t& utc);

}  // namespace oracle_logtime
