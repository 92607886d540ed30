#pragma once
// The phases of a mount, unmount or restore after the preparation: the image's volumes
// and applications mounted and unmounted, production volumes unmounted, restored and
// mounted again, the providers' post-restore work and the job's final reply.

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>

#include "zerizoze/agent/src/backup/JobReplyParts.h"
#include "zerizoze/agent/src/restore/RestoreStates.h"

// A mount with restore locations that is not a log mount: it answers "restore-mount"
// itself and waits for "restore-unmount".
bool isLocationMount(const RestoreController& rc);

// A phase that may wait for one engine command after its reply.
class CommandWaitState : public RestoreState {
 public:
  using RestoreState::RestoreState;

 protected:
  // Ends the wait on the engine's command: logged with `inputLine` (one "%s"), 5001 for
  // no command, 5028 for another than `accepted`; `take` reads an accepted one. The
  // outcome goes to the controller.
  void takeCommand(const std::string& text, const char* inputLine, const char* accepted,
                   const std::function<void(XmlCommand&)>& take = nullptr);
  // One step on every service: 0, or the failing code logged with `failure` (one "%d").
  int everyService(const char* failure, const std::function<int(RestoreService&, AsyncEvent<ExecutionContext>*)>& step);
  // The phase frame that, for `code` 0, carries the mounted-volume map as its first
  // child; a map that cannot be built becomes the code.
  XmlCommand* mapReply(const char* name, unsigned& code);
  // A reply with the phase frame; 1 when it is a failure or cannot be sent, else 0.
  int sendReply(XmlCommand* reply, unsigned code, const char* logFormat);
};

class MountMappedVolumes : public CommandWaitState {
 public:
  using CommandWaitState::CommandWaitState;
  ExecutionResult config() override;
  ExecutionResult enter() override;
  void onInput(Messenger* m, const std::string& text, ACE_INT32, ACE_INT32) override;

  virtual int mountVolumes();
  virtual int prepareVolumesForMigration();
  virtual int mountApplications();
  virtual int sendXmlResponse(unsigned errorCode);
  const uint64_t* getStats() const { return stats; }

 protected:
  const char* timeoutLine() const override { return "MountMappedVolumes: Timedout receiving heartbeat from qrnengine"; }
  std::string terminatedLine() const override { return "MountMappedVolumes: ZJMEngine session got terminated"; }

 private:
  uint64_t stats[64] = {};
};

class UnmountLiveVolumes : public CommandWaitState {
 public:
  using CommandWaitState::CommandWaitState;
  ExecutionResult config() override;
  ExecutionResult enter() override;
  void onInput(Messenger* m, const std::string& text, ACE_INT32, ACE_INT32) override;

  virtual int unmountVolumes();
  virtual int exportVolumes();
  virtual int sendXmlResponse(unsigned errorCode);

 protected:
  std::string terminatedLine() const override { return "UnmountLiveVolumes: ZJMEngine session got terminated"; }
};

class RestoreLiveVolumes : public CommandWaitState {
 public:
  using CommandWaitState::CommandWaitState;
  ExecutionResult config() override;
  ExecutionResult enter() override;
  void onInput(Messenger* m, const std::string& text, ACE_INT32, ACE_INT32) override;

  virtual int restoreVolumes();
  virtual int restoreApplications();
  virtual int sendXmlResponse(unsigned errorCode);

 protected:
  const char* timeoutLine() const override { return "RestoreLiveVolumes: Timedout receiving heartbeat from qrnengine"; }
  std::string terminatedLine() const override { return "RestoreLiveVolumes: ZJMEngine session got terminated"; }
};

class RemountLiveVolumes : public CommandWaitState {
 public:
  using CommandWaitState::CommandWaitState;
  ExecutionResult config() override;
  ExecutionResult enter() override;

  virtual int remountVolumes();
  virtual int importVolumes();
  virtual int sendXmlResponse(unsigned errorCode);
  // After a failure that left production volumes unmounted: import and mount them
  // again, without a reply.
  void remountAfterFailure();

 protected:
  std::string terminatedLine() const override { return std::string(); }
};

class UnmountMappedVolumes : public CommandWaitState {
 public:
  using CommandWaitState::CommandWaitState;
  ExecutionResult config() override { return config(cleanup_); }
  virtual ExecutionResult config(bool cleanup);
  ExecutionResult configFor(bool cleanup) override { return config(cleanup); }
  ExecutionResult enter() override;

  virtual int unmountVolumes();
  virtual int unmountApplications();
  virtual int sendXmlResponse(unsigned errorCode);

 protected:
  std::string terminatedLine() const override { return std::string(); }

 private:
  bool cleanup_ = false;
};

class CleanupPostRestore : public CommandWaitState {
 public:
  using CommandWaitState::CommandWaitState;
  ExecutionResult config() override;
  ExecutionResult enter() override;

  virtual int cleanup();
  virtual int sendXmlResponse(unsigned errorCode);

 protected:
  std::string terminatedLine() const override { return std::string(); }
};

class ProcessRestoreStatus : public CommandWaitState {
 public:
  using CommandWaitState::CommandWaitState;
  ~ProcessRestoreStatus() override;
  ExecutionResult config() override;
  ExecutionResult enter() override;

  // Builds, sends and follows up the final reply: the send's result, 1 when a file
  // could not be sent, or the code of the file step when no reply went out.
  virtual int sendXmlResponse();
  // The final reply of a job that ends before its status: "failed" with `code`.
  void sendFailure(unsigned code);
  // Rewrites one "hostObjectMetadata" text with the current metadata of the job's
  // matching volumes.
  virtual void addNewHostObjectsToMetadata(std::string& hostMeta);
  // Stamps `uniqId` on every "hostObject" of the volume metadata.
  virtual void updateHostObjUniqueId(std::string& volmeta, const std::string& uniqId);

 protected:
  std::string terminatedLine() const override { return std::string(); }

 private:
  int collectConfigFiles();

  std::multimap<std::string, FILE*> configFiles_;
  std::list<job_reply::ListedFile> filesToTransfer_;
};
