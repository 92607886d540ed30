#include "framework/src/RebootRemount.h"

#ifdef KDR_TEST_BUILD
#include "framework/src/ProviderManagedService.h"
#endif

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "framework/src/MountRecords.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/unix/UnixUtils.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"

RebootRemount* RebootRemount::monitor = nullptr;

std::vector<std::string>& RebootRemount::remountImages() {
  static std::vector<std::string>* images = new std::vector<std::string>;
  return *images;
}

namespace {

const char kResponseSuffix[] = "_restore-mount_response";
const char* const kSavedSuffixes[] = {"_restore-init", "_restore-prepare", "_restore-mount", kResponseSuffix};
// The daemon opens its listener right after starting this service; a start that takes
// longer than this has gone wrong.
const std::chrono::minutes kListenerLimit(5);

// The listener's word, the agent's stop and the thread's end, under one lock.
struct ListenerGate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool stopping = false;
  bool running = false;
  int starters = 0;  // threads of startStoppedWhenReady
};

ListenerGate& gate() {
  static ListenerGate* g = new ListenerGate;
  return *g;
}

RebootRemount::Replayer& replayer() {
  static RebootRemount::Replayer* r = new RebootRemount::Replayer;
  return *r;
}

std::string tmpDataDir() { return KeldoraSingleton<AgentDirs>::ref().tmpDataDir(); }

bool stopping() {
  std::lock_guard<std::mutex> l(gate().m);
  return gate().stopping;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

#define RLOG(...) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, __VA_ARGS__)

// Waits `wait` (scaled) unless the agent stops first; false when it stops.
bool pauseUnlessStopping(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> l(gate().m);
  return !gate().cv.wait_for(l, Clock::scaled(wait), []() { return gate().stopping; });
}

// The device manager's wait for the SAN, which is a plain sleep, runs on a thread of its
// own so that the agent's stop need not wait for its end; false when the agent stops.
bool waitForSANUnlessStopping() {
  auto done = std::make_shared<bool>(false);  // under the gate's lock
  try {
    std::thread([done]() {
      vdsManager().waitForSAN();
      {
        std::lock_guard<std::mutex> l(gate().m);
        *done = true;
      }
      gate().cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the wait runs here, and a stop waits for its end.
    vdsManager().waitForSAN();
    return !gate().stopping;
  }
  std::unique_lock<std::mutex> l(gate().m);
  gate().cv.wait(l, [&done]() { return *done || gate().stopping; });
  return !gate().stopping;
}

// The replays a reboot still owes, kept until each has been tried: the boot time is
// recorded when the reboot is seen, so a start that ends before its replays would
// otherwise leave them to no start at all. "all" (every saved image) until the folder is
// listed, then "listed" and the images not yet tried, one a line.
const char kPendingName[] = ".rebootremount";
const char kAllImages[] = "all";
const char kListedImages[] = "listed";

std::string pendingPath() { return tmpDataDir() + "/" + kPendingName; }

// An image name may hold a line break: in the record a line break is written as a
// backslash and "n", a backslash as two.
std::string recordedName(const std::string& image) {
  std::string out;
  for (char c : image) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string nameOfRecord(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      out += line[i + 1] == 'n' ? '\n' : line[i + 1];
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

// Whether a record exists; `all`, or the images it names, when it does.
bool readPending(bool& all, std::set<std::string>& images) {
  all = false;
  images.clear();
  std::string text;
  if (UnixUtils::instance().readFromFile(pendingPath(), text) != 0) return false;
  size_t at = 0;
  bool first = true;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (first)
      all = line != kListedImages;
    else if (!line.empty())
      images.insert(nameOfRecord(line));
    first = false;
    at = end + 1;
  }
  return true;
}

void dropPending() { ::unlink(pendingPath().c_str()); }

// Replaces the record whole; logged when it cannot be written.
void writePending(const std::string& text) {
  const std::string path = pendingPath();
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  if (fd >= 0 && (::fsync(fd) != 0 || ::close(fd) != 0)) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    RLOG("RebootRemount: the images still to remount could not be recorded in %s - %s\n", path.c_str(),
         LastError().c_str());
    ::unlink(tmp.c_str());
  }
}

void writePendingImages(const std::vector<std::string>& images, size_t from) {
  if (from >= images.size()) {
    dropPending();
    return;
  }
  std::string text = std::string(kListedImages) + "\n";
  for (size_t i = from; i < images.size(); ++i) text += recordedName(images[i]) + "\n";
  writePending(text);
}

// A detached thread running `body`; std::system_error when it cannot start.
template <class Body>
void startThread(const char* kind, Body body) {
#ifdef KDR_TEST_BUILD
  if (testThreadRefused(kind)) throw std::system_error(EAGAIN, std::generic_category());
#else
  (void)kind;
#endif
  std::thread(std::move(body)).detach();
}

}  // namespace

int RebootRemount::remount() {
  if (!monitor) monitor = new RebootRemount;
  RebootRemount* instance = monitor;
  {
    std::lock_guard<std::mutex> l(gate().m);
    if (gate().stopping) return 1;
    gate().running = true;
  }
  try {
    startThread("REBOOTREMOUNT", [instance]() {
      run(instance);
      {
        std::lock_guard<std::mutex> l(gate().m);
        gate().running = false;
      }
      gate().cv.notify_all();
    });
  } catch (const std::system_error& e) {
    // The saved mounts stay for the next start.
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RebootRemount: the re-mount could not be started: %s", e.what());
    {
      std::lock_guard<std::mutex> l(gate().m);
      gate().running = false;
    }
    gate().cv.notify_all();
  }
  return 1;
}

bool RebootRemount::shutdown(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(gate().m);
  gate().stopping = true;
  gate().cv.notify_all();
  return gate().cv.wait_for(l, limit, []() { return !gate().running && gate().starters == 0; });
}

void RebootRemount::setReplayer(Replayer r) { replayer() = std::move(r); }

void RebootRemount::listenerReady() {
  {
    std::lock_guard<std::mutex> l(gate().m);
    gate().open = true;
  }
  gate().cv.notify_all();
}

bool RebootRemount::waitForListener(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(gate().m);
  gate().cv.wait_for(l, limit, []() { return gate().open || gate().stopping; });
  return gate().open && !gate().stopping;
}

bool RebootRemount::remountWanted() {
  VdsManager& dm = vdsManager();
  if (dm.isProxyHost()) {
    RLOG("RebootRemount: remount not required for BDD\n");
    return false;
  }
  const bool rebooted = dm.didWeReboot();
  bool all = false;
  std::set<std::string> owed;
  if (!rebooted && !readPending(all, owed)) {
    RLOG("RebootRemount: looks like we restarted but wasn't due to reboot\n");
    return false;
  }
  if (!dm.rebootRemountReqd()) {
    RLOG("RebootRemount: remount not required\n");
    dropPending();
    return false;
  }
  if (!KeldoraSingleton<ConnectorConfig>::ref().isEnabled(ConnectorConfig::REBOOT_REMOUNT)) {
    RLOG("RebootRemount: remount disabled, skipping\n");
    dropPending();
    return false;
  }
  if (rebooted)
    writePending(std::string(kAllImages) + "\n");
  else
    RLOG("RebootRemount: the remount after the last reboot did not finish, going on with it\n");
  return true;
}

std::vector<std::string> RebootRemount::findImages(const std::string& folder) {
  std::vector<std::string> images;
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    RLOG("RebootRemount: Failed to list %s - %s\n", folder.c_str(), LastError().c_str());
    return images;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    if (!endsWith(name, kResponseSuffix)) continue;
    RLOG("RebootRemount: Need to remount image for file %s\n", name.c_str());
    const std::string image = name.substr(0, name.size() - std::strlen(kResponseSuffix));
    const std::string path = folder + "/" + image + "_restore-init";
    std::string text;
    if (UnixUtils::instance().readFromFile(path, text) != 0) {
      RLOG("RebootRemount: Failed to read from file %s - %s\n", path.c_str(), LastError().c_str());
      continue;
    }
    XmlCommandPtr init(XmlCommand::deserialize(text));
    if (!init) {
      RLOG("RebootRemount: Skipping mount of %s, its saved restore-init is empty\n", image.c_str());
      continue;
    }
    if (init->optValueBool("hasAsm", false)) {
      RLOG("RebootRemount: Skipping mount of %s, as its ASM", image.c_str());
      continue;
    }
    RLOG("RebootRemount: Need to remount image for %s\n", image.c_str());
    images.push_back(image);
  }
  return images;
}

void* RebootRemount::run(void* instance) {
  RebootRemount* self = static_cast<RebootRemount*>(instance);
  if (!self || stopping() || !remountWanted()) return nullptr;
  if (!waitForSANUnlessStopping()) {
    RLOG("RebootRemount: the agent is stopping, no image is remounted\n");
    return nullptr;
  }
  bool all = false;
  std::set<std::string> owed;
  // Without a record (it could not be written) every saved image is owed.
  if (!readPending(all, owed)) all = true;
  std::vector<std::string> images;
  for (const std::string& image : findImages(tmpDataDir()))
    if (all || owed.count(image) != 0) images.push_back(image);
  remountImages().insert(remountImages().end(), images.begin(), images.end());
  if (images.empty()) {
    RLOG("RebootRemount: No images to remount");
    dropPending();
    return nullptr;
  }
  writePendingImages(images, 0);
  pauseUnlessStopping(std::chrono::seconds(2));
  if (!waitForListener(kListenerLimit)) {
    if (stopping())
      RLOG("RebootRemount: the agent is stopping, no image is remounted\n");
    else
      RLOG("RebootRemount: the agent's listener did not open, no image is remounted\n");
    return nullptr;
  }
  for (size_t i = 0; i < images.size(); ++i) {
    if (stopping()) {
      RLOG("RebootRemount: the agent is stopping, the remaining images are not remounted\n");
      return nullptr;
    }
    RLOG("RebootRemount: Need to remount %s\n", images[i].c_str());
    if (self->validateImageFiles(images[i]) == 0) self->mountImage(images[i], "127.0.0.1");
    // Tried, whatever came of it: a replay is never made twice.
    writePendingImages(images, i + 1);
  }
  return nullptr;
}

int RebootRemount::undoInterruptedMounts() {
  // What each mount cut short did, as it wrote it down; nothing another job mounted.
  int left = mount_records::undoOrphans();
  std::set<std::string> kept;
  {
    const std::string records = mount_records::folder();
    DIR* d = ::opendir(records.c_str());
    while (struct dirent* e = d ? ::readdir(d) : nullptr) {
      std::string pid, image;
      std::vector<mount_records::Step> steps;
      if (e->d_name[0] != '.' && mount_records::read(records + "/" + e->d_name, pid, image, steps))
        kept.insert(image);
    }
    if (d) ::closedir(d);
  }
  const std::string folder = tmpDataDir();
  DIR* d = ::opendir(folder.c_str());
  if (!d) return left;
  std::set<std::string> images;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    for (const char* suffix : {"_restore-init", "_restore-prepare", "_restore-mount"})
      if (name.size() > std::strlen(suffix) && endsWith(name, suffix))
        images.insert(name.substr(0, name.size() - std::strlen(suffix)));
  }
  ::closedir(d);
  // Requests that no reply completes: that mount is undone (or did nothing), and a
  // later start must not act on them. A record that could not be undone keeps them.
  for (const std::string& image : images) {
    if (exists(folder + "/" + image + kResponseSuffix) || kept.count(image) != 0) continue;
    RLOG("RebootRemount: the mount of image %s did not reach its reply; its saved requests go\n", image.c_str());
    for (const char* suffix : {"_restore-init", "_restore-prepare", "_restore-mount"})
      ::unlink((folder + "/" + image + suffix).c_str());
  }
  return left;
}

void RebootRemount::startStoppedWhenReady(Readiness ready, std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> l(gate().m);
    if (gate().stopping) return;
    ++gate().starters;
  }
  auto starter = [ready, limit]() {
    using std::chrono::steady_clock;
    const std::chrono::milliseconds slice =
        std::max(Clock::scaled(std::chrono::seconds(1)), std::chrono::milliseconds(1));
    // The rest of a slice that an answer did not take, unless the agent stops meanwhile.
    const auto pause = [slice](steady_clock::time_point from) {
      std::unique_lock<std::mutex> l(gate().m);
      gate().cv.wait_until(l, from + slice, []() { return gate().stopping; });
    };
    const steady_clock::time_point deadline = steady_clock::now() + Clock::scaled(limit);
    bool isReady = !ready;
    while (!isReady && !stopping() && steady_clock::now() < deadline) {
      const steady_clock::time_point from = steady_clock::now();
      isReady = ready(slice);
      if (!isReady) pause(from);
    }
    if (!isReady && !stopping())
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
              "What jobs of an earlier agent process stopped is started without waiting longer for ASM");
    // A mount job of this agent may be working on the same databases: it ends first.
    while (!stopping()) {
      const steady_clock::time_point from = steady_clock::now();
      if (mount_records::startStopped(true) >= 0) break;
      pause(from);
    }
    {
      std::lock_guard<std::mutex> l(gate().m);
      --gate().starters;
    }
    gate().cv.notify_all();
  };
  try {
    startThread("REBOOTREMOUNT", starter);
  } catch (const std::system_error& e) {
    // What earlier jobs stopped stays stopped, and recorded, for the next start.
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "What jobs of an earlier agent process stopped could not be started now: %s", e.what());
    {
      std::lock_guard<std::mutex> l(gate().m);
      --gate().starters;
    }
    gate().cv.notify_all();
  }
}

int RebootRemount::validateImageFiles(const std::string& image) {
  for (const char* suffix : kSavedSuffixes) {
    const std::string path = tmpDataDir() + "/" + image + suffix;
    if (!exists(path)) {
      RLOG("RebootRemount: File %s does not exist for image %s\n", path.c_str(), image.c_str());
      return 1;
    }
  }
  return 0;
}

int RebootRemount::mountImage(const std::string& image, const std::string&) {
  if (replayer()) replayer()(image);
  RLOG("RebootRemount: controller done\n");
  return 0;
}
