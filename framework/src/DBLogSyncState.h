#pragma once
// The record through which a database backup and a log backup of the same database
// coordinate, one per job session. It has no lock of its own: it is read and changed
// only under the session-list lock (JobSession::withDBLogStates).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum DBLOG_CRSTATE { NOT_ENTERED = 0, READY_TOENTER = 1, ENTERED = 2, EXITED = 3, EXITED_WITHFAIL = 4 };
enum DBLOG_COPY {
  LOGCOPY_NOTSTARTED = 0,
  LOGCOPY_ENTERED = 1,
  LOGCOPY_LOGBACKUPSTARTED = 2,
  LOGCOPY_SKIPPED = 3,
  LOGCOPY_STARTED = 4,
  LOGCOPY_DONE = 5,
  LOGCOPY_DONEWITHFAIL = 6,
  LOGCOPY_JOBFAILED = 7,
  LOGCOPY_CANCELLED = 8
};
enum DBLOG_DBBACKUP {
  DBBACKUP_NOTSTARTED = 0,
  DBBACKUP_DBSTARTED = 1,
  DBBACKUP_READYLOGSTART = 2,
  DBBACKUP_LOGSTARTED = 3,
  DBBACKUP_DONE = 4,
  DBBACKUP_FAILED = 5,
  DBBACKUP_CANCELLED = 6
};

class DBLogSyncState {
 public:
  virtual ~DBLogSyncState() = default;
  virtual void setJobCRState(DBLOG_CRSTATE s) { jobcrstate_ = s; }
  virtual DBLOG_CRSTATE getJobCRState() const { return jobcrstate_; }
  virtual void setCopyState(DBLOG_COPY s) { copystate_ = s; }
  virtual DBLOG_COPY getCopyState() const { return copystate_; }
  virtual void setDBBackupState(DBLOG_DBBACKUP s) { dbbackupstate_ = s; }
  virtual DBLOG_DBBACKUP getDBBackupState() const { return dbbackupstate_; }
  virtual void setLastUpdateTime(uint64_t t) { lastupdatetime_ = t; }
  virtual uint64_t getLastUpdateTime() const { return lastupdatetime_; }
  virtual void setLastCopiedEndPit(uint64_t t) { lastcopiedendpit_ = t; }
  virtual uint64_t getLastCopiedEndPit() const { return lastcopiedendpit_; }
  virtual void setParallelJobName(const std::string& n) { pJobName_ = n; }
  virtual std::string getParallelJobName() const { return pJobName_; }
  virtual void setStagingDBLogLocation(const std::string& l) { dblogstaginglocation_ = l; }
  virtual std::string getStagingDBLogLocation() const { return dblogstaginglocation_; }
  virtual void setDBStartPit(uint64_t t) { dbstartpit_ = t; }
  virtual uint64_t getDBStartPit() const { return dbstartpit_; }

 private:
  DBLOG_CRSTATE jobcrstate_ = NOT_ENTERED;
  DBLOG_COPY copystate_ = LOGCOPY_NOTSTARTED;
  DBLOG_DBBACKUP dbbackupstate_ = DBBACKUP_NOTSTARTED;
  uint64_t lastupdatetime_ = 0;
  uint64_t lastcopiedendpit_ = 0;
  uint64_t dbstartpit_ = 0;
  std::string dblogstaginglocation_;
  std::string pJobName_;
};

// Another running job of the same application id, as seen under the session-list lock.
// `state` is that session's own record; it stays valid only while the lock is held.
struct DBLogPeer {
  std::string jobName;
  std::string dbType;
  DBLogSyncState* state;
};

// Called with the caller's own record and its peers, in session-list order. It runs
// under the session-list lock and must not reach the session list again.
using DBLogStatesFn = std::function<void(DBLogSyncState& own, const std::vector<DBLogPeer>& peers)>;
