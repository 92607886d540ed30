#pragma once
// Boot-time background threads: the statistics monitor that logs load figures while a job
// runs long, and the daily cleanup of old job folders in the temporary-data folder.

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ConnectorStatMonitor {
 public:
  // Job names of the live sessions that have an engine messenger, read under the
  // session list's mutex.
  typedef std::function<std::vector<std::string>()> JobNameSource;
  // Logs the agent's and the host's process statistics; by default the storage
  // manager's queryConnectorStats.
  typedef std::function<void()> StatsQuery;

  explicit ConnectorStatMonitor(JobNameSource jobs, StatsQuery query = StatsQuery(),
                                unsigned intervalSeconds = 600);

  // Starts the process's monitor thread over the given sessions (the daemon calls it
  // once at boot); returns 1.
  static int monitorStats(JobNameSource jobs);
  static ConnectorStatMonitor* getStatMonitor();

  // One round: true when a job seen in the previous round is still running, in which
  // case the statistics were queried.
  bool runRound();
  void run();

 private:
  JobNameSource jobs_;
  StatsQuery query_;
  unsigned intervalSeconds_;
  std::mutex mutex_;
  std::vector<std::string> vecOldJobs;
  std::vector<std::string> vecRunningJobs;
  // Never released: the detached thread uses it until the process ends.
  static ConnectorStatMonitor* monitor;
};

class ConnectorCleanupHandler {
 public:
  static const time_t purge_delay_in_days = 7;
  // Folders of the agent's crash records (mount, copy-engine and RMAN runs): never
  // cleaned here, their owners drop each record.
  static const char* const kRecordFolders[3];

  explicit ConnectorCleanupHandler(unsigned intervalSeconds = 86400);

  // Starts the process's cleanup thread over the temporary-data folder; returns 1.
  static int cleanupTempDirs();
  static ConnectorCleanupHandler* getCleanupHandler();

  // One pass over `dir`: removes the files of every folder not modified for 7 days, and
  // the folder when nothing else is left in it. A folder "Job_<id>" stays while
  // "Image_<id>_restore-mount_response" exists in `dir`; the record folders always
  // stay, and so does a file system mounted there. Plain files and symbolic links
  // are never followed or removed at the top level; links inside a folder are removed
  // as links.
  static void cleanupOnce(const std::string& dir, time_t now);
  void run();

 private:
  unsigned intervalSeconds_;
  static ConnectorCleanupHandler* handler;
};
