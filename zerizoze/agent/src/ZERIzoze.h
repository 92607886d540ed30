#pragma once

#include <ace/Event_Handler.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <memory>
#include <string>

#include "zerizoze/agent/src/ZERIzozeVersion.h"

class ZERIzoze;
class SessionAcceptor;

// Command line of the daemon: one word at most and the options -f, -h, -v.
class ArgParser {
 public:
  ArgParser() = default;
  // Fills the flags; ends the process with the usage text on a bad command line.
  int parse_args(int argc, char** argv);
  [[noreturn]] void print_usage_and_die(int status);

  int op_install = 0;
  int op_remove = 0;
  int op_foreground = 0;
  int op_start = 0;
  int op_stop = 0;
  int op_version = 0;
  int op_help = 0;
};

// SIGTERM asks for a graceful stop; SIGPIPE is ignored. The signal itself only writes a
// byte to a pipe; handle_signal then runs on the main reactor's thread.
class SignalHandler : public ACE_Event_Handler {
 public:
  explicit SignalHandler(ZERIzoze* agent);
  ~SignalHandler() override;

  // Installs the handlers and registers the pipe's reading end with the process reactor.
  int install();
  int handle_signal(int signum, siginfo_t* = nullptr, ucontext_t* = nullptr) override;
  int handle_input(ACE_HANDLE fd) override;
  ACE_HANDLE get_handle() const override { return pipe_[0]; }

 private:
  bool quitting_ = false;
  ZERIzoze* agent_;
  int pipe_[2] = {-1, -1};
};

// The daemon: command line, start-up, the main reactor loop and the shutdown.
class ZERIzoze {
 public:
  ZERIzoze();
  virtual ~ZERIzoze();
  ZERIzoze(const ZERIzoze&) = delete;
  ZERIzoze& operator=(const ZERIzoze&) = delete;

  virtual int run(int argc, char** argv);
  virtual ACE_Time_Value startTime() const { return startTime_; }
  virtual ACE_Time_Value getUptime() const;
  virtual int notifyQuit();
  virtual bool quitSignalled() const { return quitRequested_; }
  virtual int openLog();
  virtual int initProviders();
  virtual int finiProviders();
  virtual int initXmlParser();
  virtual int finiXmlParser();
  virtual int parseXmlConfig();
  virtual int initVssProvider() { return 0; }
  virtual int finiVssProvider() { return 0; }
  virtual int initStatLogger();
  virtual int initRemount();
  virtual int initCleanupHandler();
  virtual int listenForConnections();
  virtual int setupSignalHandler();
  virtual void terminateChildProcesses();
  virtual int initializeASM();
  virtual int runSAPPreCheck() { return 0; }
  virtual void mountMongoDBVols() {}
  virtual int initInstallationPath();
  virtual int enablePrivileges() { return 0; }
  virtual int initCorelimit();

  // Start-up sequence, main loop and shutdown of the working process.
  int serve();
  // Version bookkeeping in connector.conf.
  void updateVersionInfo();
  // Ends every session and waits up to `limit` for their threads to finish.
  void stopSessions(const ACE_Time_Value& limit);
  // The port actually listened on (useful when "port" is 0).
  int listeningPort() const;

 private:
  std::atomic<bool> quitRequested_{false};
  ACE_Time_Value startTime_;
  std::unique_ptr<SessionAcceptor> acceptor_;
  SignalHandler* sh_ = nullptr;
  // Started by "start" or "install": the working process runs under the watchdog.
  bool watched_ = false;
};

int serviceStart(void* agent);
int serviceStop(void* agent);
void logRollCallback();
void stdOutCallback(const std::string& line);
void stdErrCallback(const std::string& line);
int getMajorVersion(const std::string& version);
