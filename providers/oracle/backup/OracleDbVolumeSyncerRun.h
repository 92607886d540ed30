#pragma once
// The values one database run's stages share (inside the syncer's sources only).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/volumes/VolumeMetadataMaps.h"
#include "providers/oracle/backup/OracleDbVolumeSyncer.h"

class JobSession;
class RMANProxy;

namespace dbsync {

// Errors that fail a step whatever its status, the out-of-space text and the retry reason.
const char* const kOraErrors =
    "ORA-12162;ORA-12528;ORA-12520;ORA-12154;RMAN-00558;ORA-19566;ORA-27037;ORA-01565;ORA-09210;ORA-27040";
const char* const kOutOfSpace = "No space left on device";
const char* const kDatafileMissing = "ORA-19935";

enum Code {
    kCanceled = 5140,
    kCatalogFailed = 5543,
    kLevel0Failed = 5544,
    kLevel1Failed = 5545,
    kSwitchLogFailed = 5546,
    kArchivelogFailed = 5547,
    kRestoreValidateFailed = 5549,
    kControlfileFailed = 5550,
    kPfileFailed = 5551,
    kOutOfSpaceCode = 5552,
    kNoDestination = 5994,
    kResetlogs = 5997,
};

// Attempts of a copy stage: the first and at most 99 retries.
const int kMaxRetries = 99;
const unsigned kRetryPauseSeconds = 120;

}  // namespace dbsync

struct OracleDbVolumeSyncer::Run {
    std::vector<SyncerVolumeMetadataMap> maps;
    JobSession* ctx = nullptr;
    std::string dbname;
    std::string ouser;
    std::string archlogDir;
    bool forceLevelZero = false;
    std::shared_ptr<RMANProxy> rp;
    std::string jobname;
    int filesOnStaging = 0;
    bool firstIngest = false;
    bool hasstagingcopy = false;
    bool needCatalog = true;
    std::string tmarker;
    std::string archiveTstart;
    // The host clock when the copy stages began (milliseconds); the start shown to a log job.
    uint64_t hostStartMillis = 0;
    std::string dgprimarybaseline;
    std::string ver;
    std::string tag;
    std::string result;
    int retval = 0;
    std::string rmanMsg;
    bool levelZeroRan = false;
    bool failOnArchiveCheck = true;
    std::string archlogbackupstart;
    std::string archlogbackupcomplete;
    int archiveStatus = 0;
    std::string archiveOutput;
};
