#include "framework/src/ConnectorStatMonitor.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <ace/OS_NS_unistd.h>
#include <ace/Thread_Manager.h>

#include "agentutils/AgentDirs.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

ConnectorStatMonitor* ConnectorStatMonitor::monitor = nullptr;
ConnectorCleanupHandler* ConnectorCleanupHandler::handler = nullptr;
const char* const ConnectorCleanupHandler::kRecordFolders[3] = {"mountruns", "copyruns", "rmanruns"};

namespace {
std::mutex gStartMutex;

ACE_THR_FUNC_RETURN runMonitor(void* arg) {
  static_cast<ConnectorStatMonitor*>(arg)->run();
  return 0;
}

ACE_THR_FUNC_RETURN runCleanup(void* arg) {
  static_cast<ConnectorCleanupHandler*>(arg)->run();
  return 0;
}

bool isDotEntry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether `name` under `dirfd` (the object itself when `name` is empty) lies on the file
// system `dev` and is not the root of a mount: a share or an image a job mounted here
// is the user's data, however old it looks, and a bind mount keeps its device number.
bool onFolderFileSystem(int dirfd, const char* name, dev_t dev) {
#ifdef STATX_ATTR_MOUNT_ROOT
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  struct statx stx;
  if (::statx(dirfd, name, flags, STATX_TYPE, &stx) != 0) return false;
  if (makedev(stx.stx_dev_major, stx.stx_dev_minor) != dev) return false;
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 || (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0;
#else
  struct stat st;
  const int rc = *name == '\0' ? ::fstat(dirfd, &st) : ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW);
  return rc == 0 && st.st_dev == dev;
#endif
}

// The agent's own records of what its jobs hold: the start-up reads them after a crash,
// however old they are.
bool isRecordFolder(const std::string& name) {
  for (const char* record : ConnectorCleanupHandler::kRecordFolders)
    if (name == record) return true;
  return false;
}
}  // namespace

// ---------------------------------------------------------------------------------------
// ConnectorStatMonitor

ConnectorStatMonitor::ConnectorStatMonitor(JobNameSource jobs, StatsQuery query,
                                           unsigned intervalSeconds)
    : jobs_(std::move(jobs)), query_(std::move(query)), intervalSeconds_(intervalSeconds) {
  if (!query_) query_ = [] { vdsManager().queryConnectorStats(); };
}

int ConnectorStatMonitor::monitorStats(JobNameSource jobs) {
  std::lock_guard<std::mutex> lock(gStartMutex);
  if (!monitor) monitor = new ConnectorStatMonitor(std::move(jobs));
  ACE_Thread_Manager::instance()->spawn(runMonitor, monitor,
                                        THR_NEW_LWP | THR_DETACHED | THR_INHERIT_SCHED);
  return 1;
}

ConnectorStatMonitor* ConnectorStatMonitor::getStatMonitor() {
  std::lock_guard<std::mutex> lock(gStartMutex);
  return monitor;
}

bool ConnectorStatMonitor::runRound() {
  std::lock_guard<std::mutex> lock(mutex_);
  vecOldJobs.swap(vecRunningJobs);
  vecRunningJobs.clear();
  bool bDumpStats = false;
  if (jobs_) {
    for (const std::string& name : jobs_()) {
      if (!bDumpStats &&
          std::find(vecOldJobs.begin(), vecOldJobs.end(), name) != vecOldJobs.end()) {
        bDumpStats = true;
      }
      vecRunningJobs.push_back(name);
    }
  }
  if (bDumpStats && query_) query_();
  return bDumpStats;
}

void ConnectorStatMonitor::run() {
  for (;;) {
    runRound();
    ACE_OS::sleep(intervalSeconds_);
  }
}

// ---------------------------------------------------------------------------------------
// ConnectorCleanupHandler

ConnectorCleanupHandler::ConnectorCleanupHandler(unsigned intervalSeconds)
    : intervalSeconds_(intervalSeconds) {}

int ConnectorCleanupHandler::cleanupTempDirs() {
  std::lock_guard<std::mutex> lock(gStartMutex);
  if (!handler) handler = new ConnectorCleanupHandler();
  ACE_Thread_Manager::instance()->spawn(runCleanup, handler,
                                        THR_NEW_LWP | THR_DETACHED | THR_INHERIT_SCHED);
  return 1;
}

ConnectorCleanupHandler* ConnectorCleanupHandler::getCleanupHandler() {
  std::lock_guard<std::mutex> lock(gStartMutex);
  return handler;
}

void ConnectorCleanupHandler::run() {
  for (;;) {
    cleanupOnce(KeldoraSingleton<AgentDirs>::ref().tmpDataDir(), time(nullptr));
    ACE_OS::sleep(intervalSeconds_);
  }
}

void ConnectorCleanupHandler::cleanupOnce(const std::string& dir, time_t now) {
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  struct stat top_st;
  if (fstat(dfd, &top_st) != 0) {
    close(dfd);
    return;
  }
  int listFd = dup(dfd);
  DIR* top = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!top) {
    if (listFd >= 0) close(listFd);
    close(dfd);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(top)) {
    if (!isDotEntry(e->d_name)) names.push_back(e->d_name);
  }
  closedir(top);

  for (const std::string& name : names) {
    // Every look at an entry is relative to the folder and never follows a link.
    struct stat st;
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (now - st.st_mtime < purge_delay_in_days * 24 * 3600) continue;
    if (!S_ISDIR(st.st_mode) || isRecordFolder(name)) continue;
    int sub = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    // Looked at through the open folder, so a mount made since the look above counts too.
    if (!onFolderFileSystem(sub, "", top_st.st_dev)) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s is a mounted file system, not cleaning it up",
              dir + "/" + name);
      close(sub);
      continue;
    }

    std::string marker = name.compare(0, 4, "Job_") == 0 ? "Image_" + name.substr(4) : "";
    marker += "_restore-mount_response";
    struct stat mst;
    if (fstatat(dfd, marker.c_str(), &mst, AT_SYMLINK_NOFOLLOW) == 0) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
              "File %s exists for job %s, not cleaning up the directory", dir + "/" + marker,
              dir + "/" + name);
      close(sub);
      continue;
    }

    DIR* d = fdopendir(sub);
    if (!d) {
      close(sub);
      continue;
    }
    std::vector<std::string> entries;
    while (struct dirent* e = readdir(d)) {
      if (!isDotEntry(e->d_name)) entries.push_back(e->d_name);
    }
    int subFd = dirfd(d);
    for (const std::string& entry : entries) {
      struct stat est;
      if (fstatat(subFd, entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(est.st_mode)) continue;  // not recursing: subfolders stay
      if (!onFolderFileSystem(subFd, entry.c_str(), top_st.st_dev)) continue;  // a file mounted here
      unlinkat(subFd, entry.c_str(), 0);
    }
    closedir(d);
    unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
  }
  close(dfd);
}
