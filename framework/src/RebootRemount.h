#pragma once
// After a host restart the agent mounts again every image that was mounted before: the
// restore job saved each mount's requests and final reply in the temporary-data folder,
// and this service replays them, one image after another, on a background thread started
// once at start-up. The replay of one image is handed to the installed replayer.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class RebootRemount {
 public:
  // Replays the saved mount dialogue of one image; returns when that replay has ended.
  typedef std::function<void(const std::string& image)> Replayer;

  // Starts the background thread (once per process); 1.
  static int remount();
  // The thread body: the whole service. 0.
  static void* run(void* instance);
  static RebootRemount* getRemount() { return monitor; }

  // 0 when the four saved files of `image` exist, 1 otherwise (logged).
  int validateImageFiles(const std::string& image);
  // Runs one replay to its end; 0 whatever it gave.
  int mountImage(const std::string& image, const std::string& host);
  int connect(const std::string&) { return 0; }

  // Whether this start follows a host reboot, or a start after one that ended before it
  // had tried every image, and re-mounting is wanted (steps logged).
  static bool remountWanted();
  // The images of `folder` to replay, in the order listed; ASM images and images whose
  // saved "restore-init" cannot be read or is empty are left out (logged).
  static std::vector<std::string> findImages(const std::string& folder);

  // At start, before any job: what each mount cut short by the agent's end recorded
  // that it did is undone, and saved requests that no reply completes go, so that the
  // image's unmount or a new mount works and no reboot replays a half mount. Mounts that
  // other jobs made stay. The number of records that could not be undone (they stay, and
  // so do their image's requests).
  static int undoInterruptedMounts();

  // Waits at most the time given for what the starts of stopped things need; whether it
  // is there.
  typedef std::function<bool(std::chrono::milliseconds)> Readiness;
  // Then, on a thread of its own: what such jobs stopped (an in-band restore's disk groups
  // and databases) starts again once `ready` tells that what those starts need is there
  // (ASM, which after a host reboot comes up only later), asked in short waits and for at
  // most `limit` in all (scaled in test builds), and once no job of this process keeps a
  // mount record. Once the agent is stopping nothing starts: the lists stay for its next
  // start. The thread counts for shutdown().
  static void startStoppedWhenReady(Readiness ready, std::chrono::milliseconds limit);

  // The replay used for every image (the saved-mount replay controller).
  static void setReplayer(Replayer replayer);
  // The daemon's word that its listening socket is open.
  static void listenerReady();
  // Waits until listenerReady() was called, at most `limit`; whether it was (false once
  // the agent is stopping).
  static bool waitForListener(std::chrono::milliseconds limit);
  // The agent is stopping: no further step or replay starts, and the thread is waited for
  // (at most `limit`), so that it never runs while the process tears down. Whether it has
  // ended (true when it never ran).
  static bool shutdown(std::chrono::milliseconds limit);

  // The service's state lives until the process ends and is never destroyed: the thread
  // is not joined at exit. Touched only by the start-up call and the thread.
  static RebootRemount* monitor;
  static std::vector<std::string>& remountImages();
};
