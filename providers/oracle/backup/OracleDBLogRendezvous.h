#pragma once
// How a database backup job and a log backup job of the same database, running at the
// same time, let each other into their copy regions. They meet through their sessions'
// DBLogSyncState records, which are used only under the session-list lock; every wait
// polls with the lock released.

class JobSession;

namespace OracleDBLogRendezvous {

// Seconds between two polls of a wait for the other job, and the polls one wait lasts.
const unsigned kPollSeconds = 5;
const int kMaxPolls = 1441;

// Enters the job's copy region; a job that is neither "db" nor "log", or a thread
// without a session, takes no part. 0 once inside; 5140 when the job was cancelled
// during a wait; -1 when a log job's database partner never published its staging log
// location.
int enter(JobSession* session);

}  // namespace OracleDBLogRendezvous
