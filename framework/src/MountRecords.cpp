/*
 * Writes down what a mount job does to the host, one flushed line a step, so that an unfinished
 * job can be undone, even by a later process. Record::open creates the file and binds it to the
 * job's name; the note functions find it through the calling thread's session. Record::undo and
 * undoOrphans replay the steps backwards through undoFile, while keep drops the record without
 * undoing anything. A second file beside the record lists what the job stopped, and startStopped
 * starts that again once the record is gone. The registry's mutex guards the bindings, releasers
 * and starters.
 */
#include "framework/src/MountRecords.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "agentutils/AgentDirs.h"
#include "framework/src/JobSession.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

#define MLOG(sev, ...) KDR_LOG(KELDORA_CATEGORY_GENERIC, sev, __VA_ARGS__)

namespace mount_records {

namespace {

// byJob has one path for a job name, so a second record opened under the same name takes over the
// notes of the first. quiet holds record paths, not job names.
struct Registry {
  std::mutex m;
  std::map<std::string, std::string> byJob;  // job name -> record path
  std::set<std::string> quiet;                // records of running jobs that write no more
  std::map<std::string, Releaser> releasers;
  std::map<std::string, Starter> starters;
  // Set while what earlier processes' jobs stopped is started again: no record opens meanwhile.
  bool starting = false;
  // Used together with m: Record::open sleeps on it until starting is false again.
  std::condition_variable startsEnded;
};

// Never deleted, so threads and static destructors that still run at exit find it intact.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// When this process began, in seconds, one early: file times lag the clock a little. Taken
// again in the child of a fork, so that the daemon's worker has its own.
std::atomic<long long> gProcessStart{0};

void markProcessStart() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A process begun at 1000.7 s stores 999, so a file stamped 1000 still counts as its own.
  gProcessStart = static_cast<long long>(now.tv_sec) - 1;
}

// Runs during static initialization and registers the same function for the child of a fork.
// Without that handler a forked worker would compare file times with its parent's start.
[[maybe_unused]] const bool gProcessStartMarked =
    (markProcessStart(), ::pthread_atfork(nullptr, nullptr, &markProcessStart) == 0);

// A file that this process wrote: its pid, and written since the process began. The pid
// alone could be an earlier boot's, whose agent had the same one.
bool ofThisProcess(const std::string& pid, const std::string& path) {
  struct stat st;
  return pid == std::to_string(::getpid()) && ::lstat(path.c_str(), &st) == 0 &&
         static_cast<long long>(st.st_mtim.tv_sec) >= gProcessStart;
}

// Appended and flushed to disk before the step it names is taken.
bool append(const std::string& path, const std::string& line) {
  // No O_CREAT: a note that comes after the record was removed fails, instead of starting a new
  // file without the two header lines.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // Success needs the flush too: with the line only in memory, a power loss would forget a step
  // that was taken.
  const bool ok = writeAll(fd, line) && ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

// Values are encoded before the tabs between them go in, so a tab inside a value cannot split it:
// it is written as %09.
std::string lineOf(const std::vector<std::string>& values) {
  std::string line;
  for (const std::string& v : values) line += (line.empty() ? "" : "\t") + encode(v);
  return line + "\n";
}

// Finds the record by the session's job name and does nothing without a session or a bound record,
// so the note functions can also be called outside a job. A failed write is logged and not
// reported to the caller.
void note(const std::vector<std::string>& values, bool evenQuiet = false) {
  JobSession* session = JobSession::get();
  if (session == nullptr) return;
  std::string path;
  {
    // Only the lookup is under the lock; the flush to disk comes after it, so other jobs do not
    // wait for it.
    std::lock_guard<std::mutex> g(registry().m);
    auto it = registry().byJob.find(session->getJobName());
    if (it == registry().byJob.end() || (!evenQuiet && registry().quiet.count(it->second) != 0)) return;
    path = it->second;
  }
  if (!append(path, lineOf(values)))
    MLOG(KELDORA_WARN, "Could not record the step %s in %s: %s", values.front(), path, std::strerror(errno));
}

// The file's text in `out`; false when it could not be opened or read to its end (out of
// descriptors, an I/O error): an empty text then proves nothing.
bool readAll(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = 0;
  while (out.size() < (8u << 20)) {
    n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // At the end of the file n is 0, which the return below takes as success; -1 makes it fail.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // close may change errno, and readRecord tells a missing file from an unreadable one by it.
  const int err = errno;
  ::close(fd);
  errno = err;
  return n >= 0;
}

std::mutex gTableMutex;
std::string& mountTablePath() {
  static std::string* path = new std::string("/etc/mnttab");
  return *path;
}

enum class Mounted { No, Yes, Unknown };

// Whether something is mounted at `mountPoint` (its device in `device`), by the
// mounted-file-system table; Unknown when the table cannot be read.
Mounted mountedAt(const std::string& mountPoint, std::string& device) {
  std::string path, table;
  {
    std::lock_guard<std::mutex> g(gTableMutex);
    path = mountTablePath();
  }
  if (!readAll(path, table)) {
    MLOG(KELDORA_WARN, "The mount table %s cannot be read (%s): whether %s is mounted is not known", path,
         std::strerror(errno), mountPoint);
    return Mounted::Unknown;
  }
  bool found = false;
  size_t at = 0;
  while (at < table.size()) {
    size_t nl = table.find('\n', at);
    if (nl == std::string::npos) nl = table.size();
    const std::string line = table.substr(at, nl - at);
    at = nl + 1;
    // A line holds the device, a tab, the mount point, and further fields after another tab.
    // Without the first tab it names no mount point and is skipped.
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // Without a second tab find gives npos, which min cuts to the line's length: the mount point
    // then runs to the end.
    const size_t end = std::min(line.find('\t', tab + 1), line.size());
    // The last entry wins: a later mount covers an earlier one.
    if (line.substr(tab + 1, end - tab - 1) == mountPoint) {
      device = line.substr(0, tab);
      found = true;
    }
  }
  return found ? Mounted::Yes : Mounted::No;
}

// The disk of a slice path ("/dev/dsk/c1t2d0s3" -> "/dev/dsk/c1t2d0"), else the path.
std::string diskOf(const std::string& dev) {
  // Only digits after the last "s" of the last path component make a slice. In "/dev/dsk/c1t2d0"
  // the last "s" is the one in "dsk", before the last slash, so the path comes back unchanged.
  const size_t s = dev.rfind('s');
  const size_t slash = dev.rfind('/');
  if (s == std::string::npos || (slash != std::string::npos && s < slash) || s + 1 >= dev.size()) return dev;
  for (size_t i = s + 1; i < dev.size(); ++i)
    if (dev[i] < '0' || dev[i] > '9') return dev;
  return dev.substr(0, s);
}

// True means that the step needs no more work, whether it was undone now or found undone already;
// false keeps the record for another try. Mounts, folders and live volumes are checked on the host
// first, so a step that an earlier try finished is passed over.
bool undoStep(const Step& step) {
  if (step.kind == "mount" && step.values.size() == 2) {
    const std::string& dev = step.values[0];
    const std::string& mp = step.values[1];
    std::string current;
    const Mounted now = mountedAt(mp, current);
    // Unread, the table would show it unmounted and the record would go with the mount.
    if (now == Mounted::Unknown) return false;
    if (now == Mounted::No) return true;
    // Another device here means that the mount is not the job's. Slices of one disk count as the
    // same device: c1t2d0s0 matches a recorded c1t2d0s3, as both are cut down to c1t2d0.
    if (current != dev && diskOf(current) != diskOf(dev)) {
      MLOG(KELDORA_INFO, "%s is mounted from %s, not from %s as recorded: left alone", mp, current, dev);
      return true;
    }
    MLOG(KELDORA_WARN, "Unmounting %s (%s), mounted by a job that did not finish", mp, dev);
    // The result of the call is not used; the table read after it decides whether the mount is
    // gone.
    vdsManager().unmountMntpt(mp, false, false);
    const Mounted after = mountedAt(mp, current);
    if (after == Mounted::Unknown ||
        (after == Mounted::Yes && (current == dev || diskOf(current) == diskOf(dev)))) {
      MLOG(KELDORA_WARN, "%s is still mounted", mp);
      return false;
    }
    return true;
  }
  if (step.kind == "dir" && step.values.size() == 1) {
    const std::string& dir = step.values[0];
    struct stat st;
    // Already gone, or replaced by something that is no folder: nothing is left to remove.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    std::string current;
    const Mounted now = mountedAt(dir, current);
    if (now == Mounted::Unknown) return false;
    // Steps are undone last first, so a mount recorded after this folder has been tried by now.
    // One that is still here has to go before rmdir can work.
    if (now == Mounted::Yes) {
      MLOG(KELDORA_WARN, "The folder %s made by the job is still a mount point of %s", dir, current);
      return false;
    }
    if (::rmdir(dir.c_str()) == 0) return true;
    // Something was put there since: it is not removed.
    if (errno == ENOTEMPTY || errno == EEXIST) {
      MLOG(KELDORA_INFO, "The folder %s made by the job is not empty: it stays", dir);
      return true;
    }
    MLOG(KELDORA_WARN, "Could not remove the folder %s: %s", dir, std::strerror(errno));
    return false;
  }
  if (step.kind == "live" && step.values.size() == 2) {
    std::string meta = step.values[0];
    const std::string& mp = step.values[1];
    std::string current;
    const Mounted now = mountedAt(mp, current);
    // Unread, the table cannot say whether it is back: no mount goes over it.
    if (now == Mounted::Unknown) return false;
    if (now == Mounted::Yes) return true;
    MLOG(KELDORA_WARN, "Mounting the production volume at %s again, unmounted by a job that did not finish", mp);
    // Also when it was not exported: the import of a volume in use changes nothing.
    vdsManager().importVolume(meta);
    std::vector<std::string> mountPoints{mp}, dirs;
    const int rc = vdsManager().mountDev(meta, mountPoints, dirs, "", "", false);
    // Both are needed: a return of 0 counts only when the table shows the mount as well.
    if (rc != 0 || mountedAt(mp, current) != Mounted::Yes) {
      MLOG(KELDORA_WARN, "Could not mount the production volume at %s again, err %d", mp, rc);
      return false;
    }
    return true;
  }
  // Read by undoFile; nothing to undo of its own.
  if (step.kind == "handover") return true;
  if ((step.kind == "pool" || step.kind == "diskgroup") && step.values.size() == 1) {
    // Copied under the lock and called without it: std::mutex is not recursive, so a releaser that
    // called back into this module would otherwise deadlock.
    Releaser releaser;
    {
      std::lock_guard<std::mutex> g(registry().m);
      auto it = registry().releasers.find(step.kind);
      if (it != registry().releasers.end()) releaser = it->second;
    }
    if (!releaser) {
      MLOG(KELDORA_WARN, "No way to let go of the %s %s here", step.kind, step.values[0]);
      return false;
    }
    MLOG(KELDORA_WARN, "Letting go of the %s %s, imported by a job that did not finish", step.kind, step.values[0]);
    return releaser(step.values[0]) == 0;
  }
  // Also reached by a known kind with the wrong number of values. The step counts as not undone,
  // so its record stays.
  MLOG(KELDORA_WARN, "Unknown recorded step %s", step.kind);
  return false;
}

std::atomic<unsigned> gSequence{0};

// Whether the latest hand-over note of a record's steps (last first) gives its production
// volumes to the appliance.
bool handedOverIn(const std::vector<Step>& steps) {
  // The steps come last first, so the first note met is the latest: after a "yes" and then a "no"
  // this answers false.
  for (const Step& s : steps)
    if (s.kind == "handover") return s.values.size() == 1 && s.values[0] == "yes";
  return false;
}

// Beside the record "NAME": ".NAME.stopped", a dot file that no record listing takes up.
std::string stoppedPathOf(const std::string& record) {
  // "/d/4120-1" gives "/d/.4120-1.stopped". A path without a slash works too, as npos + 1 wraps to
  // 0.
  const size_t slash = record.rfind('/');
  return record.substr(0, slash + 1) + "." + record.substr(slash + 1) + ".stopped";
}

}  // namespace

// Values on one line: tab, line end and "%" written as "%XX".
std::string encode(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r' || c == '\0') {
      // Room for the percent sign, two hex digits and the closing zero: a tab becomes %09 and a
      // percent sign %25.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// Reverses encode: "a%09b" gives back the tab between the two letters. A "%" with fewer than two
// characters after it is kept as it stands.
std::string decode(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      out += static_cast<char>(std::strtol(v.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// write may take only a part of the text, so the loop goes on from what is done. An interrupted
// call is repeated; another error, or a return of 0, ends it with false.
bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string folder() { return KeldoraSingleton<AgentDirs>::ref().tmpDataDir() + "/mountruns"; }

// Writes a complete new file beside the old one and renames it over that one, so a reader or a
// crash meets either the old text or the new, not a half. On failure the old file stays, and errno
// still tells why.
bool replaceWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Flushed before the rename: otherwise the new name could reach the disk ahead of its contents.
  bool ok = fd >= 0 && writeAll(fd, text) && ::fdatasync(fd) == 0;
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = err;
    return false;
  }
  // The rename itself lasts only once its folder is on disk.
  const std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

Record::Record(const std::string& job, const std::string& image, const std::string& path)
    : job_(job), image_(image), path_(path) {}

// Null when the record cannot be written: nothing new is bound then, and the caller has no record
// to undo from.
std::shared_ptr<Record> Record::open(const std::string& job, const std::string& image) {
  // What an earlier job stopped comes back before a new one works on the host.
  std::unique_lock<std::mutex> starts(registry().m);
  // wait lets go of the mutex while it sleeps and holds it again on return. It then stays held
  // until the binding is in byJob, so startStopped cannot take the agent for idle while a record
  // is being created.
  registry().startsEnded.wait(starts, [] { return !registry().starting; });
  const std::string dir = folder();
  ::mkdir(KeldoraSingleton<AgentDirs>::ref().tmpDataDir().c_str(), 0755);
  ::mkdir(dir.c_str(), 0700);
  // The first record of process 4120 is "4120-1". A forked child has another pid, so its names
  // differ from its parent's.
  const std::string path =
      dir + "/" + std::to_string(::getpid()) + "-" + std::to_string(gSequence.fetch_add(1) + 1);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The header, pid and image, has to be on disk before the first step: a file with fewer than two
  // whole lines is read as Short, which means that nothing was done.
  const bool ok = fd >= 0 && writeAll(fd, std::to_string(::getpid()) + "\n" + encode(image) + "\n") &&
                  ::fdatasync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) {
    const int err = errno;
    ::unlink(path.c_str());
    starts.unlock();
    MLOG(KELDORA_WARN, "Could not write the mount record %s: %s", path, std::strerror(err));
    return nullptr;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  std::shared_ptr<Record> r(new Record(job, image, path));
  registry().byJob[job] = path;
  return r;
}

// Only the binding ends here. The file stays unless keep or a complete undo removed it, so
// undoImage or a later process's undoOrphans can still work from it.
Record::~Record() { unbind(); }

void Record::unbind() {
  std::lock_guard<std::mutex> g(registry().m);
  auto it = registry().byJob.find(job_);
  // The path is compared because a newer record of the same job may have taken over the entry;
  // that one must stay bound.
  if (it != registry().byJob.end() && it->second == path_) registry().byJob.erase(it);
  registry().quiet.erase(path_);
}

// From here on note skips the job's steps, except live unmounts, which pass evenQuiet. handOver
// still writes, as it uses path_ directly.
void Record::quiet() {
  std::lock_guard<std::mutex> g(registry().m);
  auto it = registry().byJob.find(job_);
  if (it != registry().byJob.end() && it->second == path_) registry().quiet.insert(path_);
}

void Record::keep() {
  unbind();
  if (open_) ::unlink(path_.c_str());
  open_ = false;
}

// Each call appends another note, and the latest one counts when the record is undone.
bool Record::handOver(bool handedOver) {
  if (!open_) return false;
  if (append(path_, lineOf({"handover", handedOver ? "yes" : "no"}))) return true;
  MLOG(KELDORA_WARN, "Could not record the hand-over of the production volumes in %s: %s", path_,
       std::strerror(errno));
  return false;
}

// Unbound first, so that a note made while the steps are replayed finds no record to write to. Any
// result but 0 leaves the record open, and a further call tries again.
int Record::undo() {
  unbind();
  if (!open_) return 0;
  const int left = undoFile(path_);
  if (left == 0) open_ = false;
  return left;
}

void noteMount(const std::string& device, const std::string& mountPoint) { note({"mount", device, mountPoint}); }
void noteDir(const std::string& dir) { note({"dir", dir}); }
void notePool(const std::string& pool) { note({"pool", pool}); }
void noteDiskgroup(const std::string& diskgroup) { note({"diskgroup", diskgroup}); }
// Written even when the record is quiet, so that undo can still mount the volume again from these
// two fields.
void noteLiveUnmount(const std::string& volumeMetadata, const std::string& mountPoint) {
  note({"live", volumeMetadata, mountPoint}, true);
}

// Takes the full list each time, not an addition: the file is replaced, and an empty list removes
// it. True also without a session or a bound record, with `path` left empty; false only when the
// write failed.
bool noteStopped(const std::vector<std::vector<std::string>>& toStart, std::string& path) {
  path.clear();
  JobSession* session = JobSession::get();
  if (session == nullptr) return true;
  std::string record;
  {
    std::lock_guard<std::mutex> g(registry().m);
    auto it = registry().byJob.find(session->getJobName());
    if (it == registry().byJob.end()) return true;
    record = it->second;
  }
  path = stoppedPathOf(record);
  if (toStart.empty()) {
    dropStopped(path);
    return true;
  }
  // Laid out like a record, so that read can parse it. The image's place holds the record's file
  // name, such as "4120-1", which startStopped looks for in the folder.
  std::string text = std::to_string(::getpid()) + "\n" + encode(record.substr(record.rfind('/') + 1)) + "\n";
  for (const std::vector<std::string>& values : toStart) text += lineOf(values);
  // Whole or not at all: a crash in the middle of a write leaves the list written before.
  if (!replaceWhole(path, text)) {
    MLOG(KELDORA_WARN, "Could not write the list of what the job stopped, %s: %s", path, std::strerror(errno));
    return false;
  }
  return true;
}

void dropStopped(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// A later starter for the same kind replaces the earlier one. The kind is the first field of a
// line in the stopped list.
void setStarter(const std::string& kind, Starter starter) {
  std::lock_guard<std::mutex> g(registry().m);
  registry().starters[kind] = std::move(starter);
}

bool recording() {
  JobSession* session = JobSession::get();
  if (session == nullptr) return false;
  std::lock_guard<std::mutex> g(registry().m);
  auto it = registry().byJob.find(session->getJobName());
  return it != registry().byJob.end() && registry().quiet.count(it->second) == 0;
}

// 1 when the job's record names a mount on this point, 0 when it does not or cannot be read, -1
// without a session or a bound record. It goes by the notes alone, not by what is mounted now.
int jobMounted(const std::string& mountPoint) {
  JobSession* session = JobSession::get();
  if (session == nullptr) return -1;
  std::string path;
  {
    std::lock_guard<std::mutex> g(registry().m);
    auto it = registry().byJob.find(session->getJobName());
    if (it == registry().byJob.end()) return -1;
    path = it->second;
  }
  std::string pid, image;
  std::vector<Step> steps;
  if (!read(path, pid, image, steps)) return 0;
  for (const Step& s : steps)
    if (s.kind == "mount" && s.values.size() == 2 && s.values[1] == mountPoint) return 1;
  return 0;
}

void setMountTable(const std::string& path) {
  std::lock_guard<std::mutex> g(gTableMutex);
  mountTablePath() = path;
}

// undoStep looks up only the kinds "pool" and "diskgroup"; a releaser set for another kind is not
// called.
void setReleaser(const std::string& kind, Releaser releaser) {
  std::lock_guard<std::mutex> g(registry().m);
  registry().releasers[kind] = std::move(releaser);
}

namespace {

enum class RecordText { Whole, Short, Unreadable };

// Short: cut before its first step by a crash, nothing was done. Unreadable: whatever it
// holds is still to be done.
RecordText readRecord(const std::string& path, std::string& agentPid, std::string& image, std::vector<Step>& steps) {
  std::string text;
  if (!readAll(path, text)) {
    const int err = errno;
    struct stat st;
    // Besides a missing file, a symbolic link counts as Short: O_NOFOLLOW refuses to open it, so
    // no step can be read from it.
    if (err == ENOENT || (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) return RecordText::Short;
    MLOG(KELDORA_WARN, "The record %s cannot be read: %s", path, std::strerror(err));
    return RecordText::Unreadable;
  }
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    // A line cut short by a crash was never acted on.
    if (nl == std::string::npos) break;
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  if (lines.size() < 2) return RecordText::Short;
  agentPid = lines[0];
  image = decode(lines[1]);
  steps.clear();
  // Walks from the last line down to index 2, past the pid and the image: with five lines i takes
  // 4, 3 and 2. Callers thus get the steps last first, the order in which they are undone.
  for (size_t i = lines.size(); i-- > 2;) {
    Step s;
    size_t from = 0;
    std::vector<std::string> fields;
    // Split first and decoded after, so that an encoded tab stays inside its field. An empty last
    // field is kept as an empty value.
    for (;;) {
      const size_t tab = lines[i].find('\t', from);
      fields.push_back(decode(lines[i].substr(from, tab == std::string::npos ? std::string::npos : tab - from)));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    s.kind = fields.front();
    s.values.assign(fields.begin() + 1, fields.end());
    steps.push_back(s);
  }
  return RecordText::Whole;
}

}  // namespace

// False for Short and Unreadable alike; undoFile calls readRecord itself because it has to tell
// the two apart.
bool read(const std::string& path, std::string& agentPid, std::string& image, std::vector<Step>& steps) {
  return readRecord(path, agentPid, image, steps) == RecordText::Whole;
}

// Whether a job of this agent is still recording into the record.
static bool heldByAJob(const std::string& path) {
  // A bound record may still grow, so takeBackHandedOver and undoImage leave it alone.
  std::lock_guard<std::mutex> g(registry().m);
  for (const auto& kv : registry().byJob)
    if (kv.second == path) return true;
  return false;
}

// A record's whole text: the agent's pid, the image, one line a step.
static std::string textOf(const std::string& pid, const std::string& image, const std::vector<Step>& steps) {
  // Keeps the order it is given. Callers have to pass the steps oldest first, as a record file has
  // them, and not as read returns them.
  std::string text = pid + "\n" + encode(image) + "\n";
  for (const Step& s : steps) {
    std::vector<std::string> values{s.kind};
    values.insert(values.end(), s.values.begin(), s.values.end());
    text += lineOf(values);
  }
  return text;
}

// Returns 0 once the record is gone, else how many steps remain, volumes left with the appliance
// included. An unreadable record gives 1 and is not touched, as its steps are not known.
int undoFile(const std::string& path) {
  std::string pid, image;
  std::vector<Step> steps;
  switch (readRecord(path, pid, image, steps)) {
    case RecordText::Whole:
      break;
    case RecordText::Short:
      // Cut short before its first step: nothing was done.
      ::unlink(path.c_str());
      return 0;
    case RecordText::Unreadable:
      return 1;
  }
  // The appliance may be writing the volumes it was handed.
  const bool handedOver = handedOverIn(steps);
  int left = 0;
  std::vector<Step> handed;
  for (const Step& s : steps) {
    std::string current;
    if (handedOver && s.kind == "live" && s.values.size() == 2) {
      // An unreadable table counts as not mounted here, so the step is kept and not lost. A volume
      // that is mounted again needs no entry any more.
      if (mountedAt(s.values[1], current) != Mounted::Yes) {
        MLOG(KELDORA_WARN,
             "The production volume at %s was handed to the appliance by the restore of image %s, which did not "
             "finish: it stays unmounted until the restore is run again",
             s.values[1], image);
        handed.push_back(s);
      }
      continue;
    }
    if (!undoStep(s)) ++left;
  }
  if (handedOver) {
    // Started again only by the restore run again, on what the appliance wrote.
    const std::string stopped = stoppedPathOf(path);
    std::string of, record;
    std::vector<Step> stops;
    if (read(stopped, of, record, stops))
      for (auto it = stops.rbegin(); it != stops.rend(); ++it)
        MLOG(KELDORA_WARN, "The %s %s, stopped by the restore of image %s, stays stopped until the restore is run again",
             it->kind, it->values.empty() ? std::string() : it->values[0], image);
    ::unlink(stopped.c_str());
  }
  // Take a record of a folder, a mount, a live step for /data and a handover "yes": mount and
  // folder are undone, the file shrinks to the live step and the note, and the result is 1.
  if (left == 0 && !handed.empty()) {
    // Only the volumes the appliance has stay, for the restore run again to take back.
    std::vector<Step> kept(handed.rbegin(), handed.rend());
    kept.push_back(Step{"handover", {"yes"}});
    if (!replaceWhole(path, textOf(pid, image, kept)))
      MLOG(KELDORA_WARN, "Could not rewrite the record %s: %s", path, std::strerror(errno));
    return static_cast<int>(handed.size());
  }
  // With other steps left the file stays whole, and a later try goes through all of its steps
  // again.
  left += static_cast<int>(handed.size());
  if (left == 0) {
    ::unlink(path.c_str());
    MLOG(KELDORA_INFO, "What the job did for image %s is undone", image);
  } else {
    MLOG(KELDORA_WARN, "%d steps of the job for image %s could not be undone; its record %s stays", left, image, path);
  }
  return left;
}

// The names of the records in the folder; dot files are skipped.
static std::vector<std::string> recordNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  ::closedir(d);
  return names;
}

// Deals with the records of earlier processes; a whole one written by this process is skipped.
// Returns the number of records, not of steps, that are not fully undone, and adds the images of
// the others to `undone` when it is given.
int undoOrphans(std::vector<std::string>* undone) {
  const std::string dir = folder();
  const std::vector<std::string> names = recordNames(dir);
  const std::string tmp = KeldoraSingleton<AgentDirs>::ref().tmpDataDir();
  int left = 0;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    std::string pid, image;
    std::vector<Step> steps;
    const bool whole = read(path, pid, image, steps);
    if (whole && ofThisProcess(pid, path)) continue;
    struct stat rec, resp;
    // The image becomes part of a file name, so one with a slash is not looked up. The response
    // has to be at least as new as the record's last write: with the record at 100.5 s, one at
    // 100.7 s lets the mount stand, and one at 100.3 s does not count.
    if (whole && !image.empty() && image.find('/') == std::string::npos && ::stat(path.c_str(), &rec) == 0 &&
        ::stat((tmp + "/" + image + "_restore-mount_response").c_str(), &resp) == 0 &&
        (resp.st_mtim.tv_sec > rec.st_mtim.tv_sec ||
         (resp.st_mtim.tv_sec == rec.st_mtim.tv_sec && resp.st_mtim.tv_nsec >= rec.st_mtim.tv_nsec))) {
      // The mount replied OK before the agent went: it stands.
      MLOG(KELDORA_INFO, "The mount of image %s had replied; it stays", image);
      ::unlink(path.c_str());
      continue;
    }
    MLOG(KELDORA_WARN, "A job of an earlier agent process did not finish its mount of image %s; undoing it", image);
    if (undoFile(path) != 0)
      ++left;
    else if (undone != nullptr)
      undone->push_back(image);
  }
  return left;
}

// -1 when only an idle agent will do and a record is bound; otherwise the number of lists that
// stay. The flag is set under the same lock as the check, so no record can open between the two.
int startStopped(bool onlyWhenIdle) {
  {
    std::lock_guard<std::mutex> g(registry().m);
    if (onlyWhenIdle && !registry().byJob.empty()) return -1;
    registry().starting = true;
  }
  // The destructor clears the flag on each way out, early returns and exceptions included. A flag
  // left set would block Record::open for good.
  struct StartsEnd {
    ~StartsEnd() {
      {
        std::lock_guard<std::mutex> g(registry().m);
        registry().starting = false;
      }
      registry().startsEnded.notify_all();
    }
  } startsEnd;
  const std::string dir = folder();
  const std::string suffix = ".stopped";
  int left = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  // readdir promises no order; sorted, the lists are worked through in the same order each time.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.size() <= 1 + suffix.size() || name[0] != '.') continue;
    const std::string path = dir + "/" + name;
    // In ".4120-1.stopped.tmp" the "-" is at index 5, so four characters from index 1 give "4120".
    // A name without "-" gives an empty pid, which matches no process.
    const std::string pidOfName = name.substr(1, name.find('-') == std::string::npos ? 0 : name.find('-') - 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
      // A list cut short while it was written; the one before it stands.
      if (!ofThisProcess(pidOfName, path)) ::unlink(path.c_str());
      continue;
    }
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::string pid, record;
    std::vector<Step> steps;
    if (!read(path, pid, record, steps)) {
      ::unlink(path.c_str());
      continue;
    }
    if (ofThisProcess(pid, path)) continue;
    struct stat st;
    // While the record exists, the volumes may not be back, so the list waits. undoOrphans
    // therefore has to run before this function: it removes the records that it could undo
    // completely.
    if (record.empty() || record.find('/') != std::string::npos || ::lstat((dir + "/" + record).c_str(), &st) == 0) {
      MLOG(KELDORA_WARN, "What the job of record %s stopped stays stopped until its volumes are back", record);
      ++left;
      continue;
    }
    // Puts the steps back into the order in which noteStopped was given them.
    std::reverse(steps.begin(), steps.end());
    // All starters are looked up before the first one runs, so a list with an unknown kind is left
    // whole and not half started.
    std::vector<Starter> starters;
    {
      std::lock_guard<std::mutex> g(registry().m);
      for (const Step& step : steps) {
        auto it = registry().starters.find(step.kind);
        starters.push_back(it != registry().starters.end() ? it->second : Starter());
      }
    }
    if (std::find_if(starters.begin(), starters.end(), [](const Starter& s) { return !s; }) != starters.end()) {
      MLOG(KELDORA_WARN, "No way to start here all that the job of record %s stopped; its list %s stays", record, path);
      ++left;
      continue;
    }
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      const Starter& starter = starters[i];
      const std::string what = step.values.empty() ? std::string() : step.values[0];
      MLOG(KELDORA_WARN, "Starting the %s %s again, stopped by a job that did not finish", step.kind, what);
      // Runs without the lock, though Record::open waits until all lists are through. The result
      // is only logged: the list is removed after the loop either way, and a failed start does not
      // count in `left`.
      const int rc = starter(step.values);
      MLOG(rc == 0 ? KELDORA_INFO : KELDORA_WARN, "The %s %s started again: %s", step.kind, what,
           rc == 0 ? "yes" : "failed");
    }
    ::unlink(path.c_str());
  }
  return left;
}

// Mounts the volumes at the given points again that an earlier restore left to the appliance, and
// takes them out of their records. Returns how many could not be mounted; those stay recorded.
int takeBackHandedOver(const std::vector<std::string>& mountPoints) {
  const std::string dir = folder();
  int left = 0;
  for (const std::string& name : recordNames(dir)) {
    const std::string path = dir + "/" + name;
    if (heldByAJob(path)) continue;
    std::string pid, image;
    std::vector<Step> steps;
    if (!read(path, pid, image, steps)) continue;
    if (!handedOverIn(steps)) continue;
    std::vector<Step> rest;
    bool changed = false;
    // Goes backwards over steps that come last first, so `rest` is oldest first, as textOf needs
    // it.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      const Step& s = *it;
      if (s.kind == "live" && s.values.size() == 2 &&
          std::find(mountPoints.begin(), mountPoints.end(), s.values[1]) != mountPoints.end()) {
        // The appliance asks again for the unmount: it writes nothing meanwhile.
        MLOG(KELDORA_INFO, "Mounting the production volume at %s, left to the appliance by the restore of image %s, "
             "for this restore", s.values[1], image);
        if (undoStep(s)) {
          changed = true;
          continue;
        }
        ++left;
      }
      rest.push_back(s);
    }
    // Take a record with live steps for /a and /b and a handover "yes". Asked for /a, `rest` holds
    // /b and the note, and the file is rewritten; asked for both, only the note remains and the
    // file is removed.
    if (!changed) continue;
    // What else the record still holds (what an earlier undo could not finish) stays.
    if (std::all_of(rest.begin(), rest.end(), [](const Step& s) { return s.kind == "handover"; })) {
      ::unlink(path.c_str());
      continue;
    }
    if (!replaceWhole(path, textOf(pid, image, rest)))
      MLOG(KELDORA_WARN, "Could not rewrite the record %s: %s", path, std::strerror(errno));
  }
  return left;
}

// Undoes the records of one image, this process's own included once no job is bound to them.
// Returns the number of records that are not fully undone; an empty name matches none.
int undoImage(const std::string& image) {
  if (image.empty()) return 0;
  const std::string dir = folder();
  const std::vector<std::string> names = recordNames(dir);
  int left = 0;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    if (heldByAJob(path)) continue;
    std::string pid, of;
    std::vector<Step> steps;
    if (!read(path, pid, of, steps) || of != image) continue;
    if (undoFile(path) != 0) ++left;
  }
  return left;
}

}  // namespace mount_records
