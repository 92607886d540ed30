#pragma once
// The replay of one image's saved mount dialogue after a host restart: the agent plays
// the appliance towards its own listening port, sends the saved "restore-init" (marked as
// a reboot re-mount, with the volumes the first mount produced), "restore-prepare" and
// "restore-mount" on one TLS connection and checks each reply of the restore job that
// answers them. It runs on a private reactor owned by a RemountContext, one thread each.

#include <ace/Reactor.h>
#include <ace/Task.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "qrn/common/framework/BaseController.h"

class RemountContext;
class SockMessenger;

class RemountController : public BaseController {
 public:
  enum PROCESSING_STATE { START = 0, VALIDATE = 1, RESTORE_INIT = 2, RESTORE_PREPARE = 3, RESTORE_MOUNT = 4, FINISH = 5 };

  // No frame at all from the agent for this long ends a replay.
  static const int kReceiveLimitSeconds = 600;

  RemountController(const std::string& backupName, const std::string& ip);
  ~RemountController() override;

  ACE_Reactor* getReactor() override;
  void updateStatusAndQuit(ACE_INT32 code) override;
  using BaseController::updateStatusAndQuit;
  void run() override;
  void moveToNextState() override { processingState_ = getNextState(); }

  virtual void setBaseContext(RemountContext* context) { baseContext_ = context; }
  virtual PROCESSING_STATE getNextState() const;
  virtual void validate();
  virtual void restoreInit();
  virtual void restorePrepare();
  virtual void restoreMount();

  PROCESSING_STATE getProcessingState() const { return processingState_; }
  // The code the replay ended with (-1 while it runs); only logged otherwise.
  int outcome() const { return outcome_.load(); }
  void setReceiveLimitSeconds(int seconds) { receiveLimitSeconds_ = seconds; }

  // The saved "restore-init" as it is replayed: rebootRemount and remount set, and the
  // "applications" of the saved reply (`mountedMap`, a document text or empty) as its
  // first child; the "mountedvolumeid" values found go to `volumes`. Empty when `initText`
  // holds no element.
  static std::string replayedInit(const std::string& initText, const std::string& mountedMap,
                                  std::vector<std::string>& volumes);
  // The "applications" element of a saved "restore-mount" reply as a document text;
  // empty when it has none.
  static std::string mountedMapOf(const std::string& responseText);

  // Replays the saved dialogue of `image` to its end (the reboot re-mount's replayer).
  static void replay(const std::string& image);

 private:
  // A later step: the saved request of `suffix` sent as it is, its reply `expected`.
  void replaySaved(const char* step, const char* suffix, const char* expected);
  // Sends `request`, waits for the reply named `expected` and moves on or quits.
  void exchange(const std::string& request, const char* expected);
  // The saved file <backupName>_<suffix>; false (and the replay ended) when unreadable.
  bool readSaved(const char* suffix, std::string& text);

  PROCESSING_STATE processingState_ = START;
  RemountContext* baseContext_ = nullptr;
  std::unique_ptr<SockMessenger> messenger_;
  std::string backupName_;
  std::string ip_;
  int receiveLimitSeconds_ = kReceiveLimitSeconds;
  std::atomic<int> outcome_{-1};
};

class RemountContext : public ACE_Task<ACE_MT_SYNCH> {
 public:
  explicit RemountContext(RemountController* controller);
  ~RemountContext() override;

  int open(void* arg = nullptr) override;
  int svc() override;
  virtual int start();
  virtual int result() const { return exitCode; }
  int close(u_long flags = 0) override;
  virtual int endEventLoop();
  virtual ACE_Reactor* getReactor() { return &reactor; }
  virtual void setResult(int code) { exitCode = code; }
  virtual RemountController* getBaseController() const { return baseController; }
  virtual int runEventLoop(bool blockSignals);
  virtual int updateExitCode() { return 0; }

 private:
  RemountController* baseController;
  ACE_Reactor reactor;
  int exitCode = 0;
  std::atomic<bool> endReactorLoop{false};
};
