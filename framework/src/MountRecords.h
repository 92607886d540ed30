#pragma once
// What a mount job has done to the host (each volume it mounted, each mount point folder
// it made, each pool or disk group it imported, each production volume it unmounted for a
// while), written down before each step while the job runs. A job that ends without its mount standing undoes exactly that, and an agent
// started after a crash undoes the records that earlier processes left: never anything
// that another job did.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mount_records {

// One file per job in the temporary-data folder: the agent's pid and the image on the
// first two lines, then one step per line, kind and values separated by tabs.
std::string folder();

// A value on one line of such a file: tab, line end, NUL and "%" as "%XX", and back.
std::string encode(const std::string& v);
std::string decode(const std::string& v);
// The whole text written, however many writes it takes.
bool writeAll(int fd, const std::string& text);
// The file at `path` replaced whole by `text` (0600, through a temporary beside it, never
// through a link), or left as it was: a crash in the middle never leaves half a file.
// False, with errno of the failure, when it could not be replaced.
bool replaceWhole(const std::string& path, const std::string& text);

class Record {
 public:
  // Creates the job's record and binds it to `job`: the steps that threads of that job
  // take are written to it from now on. Null when the record cannot be written.
  static std::shared_ptr<Record> open(const std::string& job, const std::string& image);
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // The job's work stands (its mount replied OK): the record goes, nothing is undone.
  void keep();
  // Undoes the recorded steps, last first; the record goes when all of them are undone.
  // The number of steps that could not be undone.
  int undo();
  // No further steps are written; what was written stays to be kept or undone.
  void pause() { unbind(); }
  // No further steps are written, and the record stays the running job's: what the job
  // does from now on is not undone (a restore's own remount of production volumes),
  // what it did before is, and by this job only.
  void quiet();
  // An in-band restore hands the production volumes it unmounted to the appliance, which
  // writes them once it has the reply: written down before the reply goes out (true), and
  // taken back when the reply could not be sent (false). A start after a crash leaves the
  // volumes of a record that notes the hand-over unmounted, and what its job stopped
  // stopped: only the restore run again brings them back. False when it could not be
  // written.
  bool handOver(bool handedOver);
  const std::string& image() const { return image_; }
  const std::string& path() const { return path_; }

 private:
  Record(const std::string& job, const std::string& image, const std::string& path);
  void unbind();
  std::string job_, image_, path_;
  bool open_ = true;
};

// The steps, noted by the code that takes them, before it takes them. Nothing is noted
// on a thread whose job has no record.
void noteMount(const std::string& device, const std::string& mountPoint);
void noteDir(const std::string& dir);
void notePool(const std::string& pool);
void noteDiskgroup(const std::string& diskgroup);
// A production volume (its volume metadata) that the job unmounts at `mountPoint` and is
// to mount again itself: noted also while the record is quiet, so that a start after a
// crash mounts it again. Undone only when nothing is mounted there.
void noteLiveUnmount(const std::string& volumeMetadata, const std::string& mountPoint);
// Whether the calling thread's job keeps a record.
bool recording();
// For the calling thread's job: 1 when its record notes a mount at `mountPoint`, 0 when
// it notes none there, -1 when the job keeps no record.
int jobMounted(const std::string& mountPoint);
// The mounted-file-system table the undo judges by ("/etc/mnttab"; tests give another).
// A table that cannot be read undoes no mount step and removes no folder: the step stays.
void setMountTable(const std::string& path);

// What the calling thread's job stopped on the host and starts again itself (an in-band
// restore's disk groups and databases), in the order it starts them, written whole beside
// the job's record in place of what was there; an empty list removes it. A start after a
// crash starts them again once the job's record is undone. The file's path (empty when the
// job keeps no record) in `path`, so that the job can drop it from any thread; false when
// it could not be written.
bool noteStopped(const std::vector<std::vector<std::string>>& toStart, std::string& path);
// The job's end or its restore has them: the list goes.
void dropStopped(const std::string& path);

// How a pool or a disk group is let go (the storage layers install these): 0 when it is
// no longer imported afterwards (also when it was not).
typedef std::function<int(const std::string& name)> Releaser;
void setReleaser(const std::string& kind, Releaser releaser);

// How a stopped kind of thing ("diskgroup", "database") is started again with the values
// that were noted: 0 when it runs afterwards.
typedef std::function<int(const std::vector<std::string>& values)> Starter;
void setStarter(const std::string& kind, Starter starter);

// The steps of one record file, last first (tests and the start-up undo).
struct Step {
  std::string kind;
  std::vector<std::string> values;
};
bool read(const std::string& path, std::string& agentPid, std::string& image, std::vector<Step>& steps);
// Undoes the steps of one record file; removes it when every step is undone. Of a record
// whose latest "handover" step says "yes" the production volumes stay unmounted (the record
// keeps them, and counts them as not undone) and the list of what its job stopped goes
// without a start.
int undoFile(const std::string& path);

// At start: the records of earlier agent processes. Those whose image has a saved final
// reply written after the record's last step replied OK and are dropped; the others are
// undone. `undone` gets the images of the records that were undone completely. The
// number of records that stay.
int undoOrphans(std::vector<std::string>* undone = nullptr);

// After undoOrphans: the lists of stopped things that earlier agent processes left are
// started again, in their order, and go; a list whose job's record stays (its volumes are
// not back) stays with it. No record opens while they start. The number of lists that
// stay; with onlyWhenIdle, -1 and nothing done while a job of this process keeps a record.
int startStopped(bool onlyWhenIdle = false);

// An in-band restore about to unmount production volumes at `mountPoints`: those of them
// that an earlier restore handed to the appliance and left unmounted (its agent went, or its
// appliance did) are mounted again first, for this restore to unmount and hand over in its
// turn, and go from their records. The number that could not be mounted.
int takeBackHandedOver(const std::vector<std::string>& mountPoints);

// After the image's unmount: the records of `image` that no running job writes are undone
// (what an earlier undo could not finish). The number that stay.
int undoImage(const std::string& image);

}  // namespace mount_records
