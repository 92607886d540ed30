#include "zerizoze/agent/src/ZERIzoze.h"
#ifdef KDR_TEST_BUILD
#include "zerizoze/agent/src/backup/tests/TestAppProvider.h"
#endif

#include <ace/ACE.h>
#include <ace/Init_ACE.h>
#include <ace/Get_Opt.h>
#include <ace/INET_Addr.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Reactor.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agentutils/AgentDirs.h"
#include "agentutils/AgentKeys.h"
#include "agentutils/ConnectorConfig.h"
#include "framework/src/ConnectorStatMonitor.h"
#include "framework/src/CopyEngineRuns.h"
#include "framework/src/MountRecords.h"
#include "framework/src/RebootRemount.h"
#include "framework/src/ServiceProviderManager.h"
#include "framework/src/SessionJobAdapter.h"
#include "framework/src/asminit/InitializeASM.h"
#include "framework/src/entity/Host.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "providers/das/DasServiceProvider.h"
#include "providers/generic/GenericServiceProvider.h"
#include "providers/oracle/host/ASMInstance.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/backup/OracleBackupService.h"
#include "providers/oracle/restore/OraclePreflightCheckService.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/host/OracleServiceProvider.h"
#include "providers/storagemgmt/StorageMgmtServiceProvider.h"
#include "qrn/common/config/XmlConfigurator.h"
#include "qrn/common/config/XmlFileParser.h"
#include "qrn/common/daemonizer/UnixProcessDaemonizer.h"
#include "qrn/common/framework/ChildProcess.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/framework/KDR_SSL_Context.h"
#include "qrn/common/framework/PollReactor.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/CaptureStdHandle.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "framework/unix/Zpool.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "qrn/common/utils/ProcessLimits.h"
#include "zerizoze/agent/src/SessionContext.h"
#include "zerizoze/agent/src/remount/RemountController.h"
#include "zerizoze/agent/src/upload/BinaryReceiver.h"

namespace {

AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }
ConnectorConfig& config() { return KeldoraSingleton<ConnectorConfig>::ref(); }

// How long the shutdown waits for running sessions before it releases what they use.
const ACE_Time_Value kSessionStopLimit(20);
const ACE_Time_Value kSessionEndAfterKill(10);

int signalPipeWrite = -1;

void onSignal(int signum) {
  if (signalPipeWrite < 0) return;
  const int saved = errno;
  unsigned char b = static_cast<unsigned char>(signum);
  ssize_t w = ::write(signalPipeWrite, &b, 1);
  (void)w;
  errno = saved;
}

// The Oracle provider's services above its host access.
const OracleServiceMakers kOracleServices = {
    [](ServiceProvider* p, JobSession* s) -> BackupService* { return new OracleBackupService(p, s); },
    [](ServiceProvider* p, JobSession* s) -> RestoreService* { return new OracleRestoreService(p, s); },
    [](ServiceProvider* p, JobSession* s) -> PreflightCheckService* { return new OraclePreflightCheckService(p, s); },
};

}  // namespace

// ---------------------------------------------------------------- command line

void ArgParser::print_usage_and_die(int status) {
  static const char usage[] = "\nUsage: hyxagent [version]\n";
  ssize_t w = ::write(2, usage, sizeof usage - 1);
  (void)w;
  std::exit(status);
}

int ArgParser::parse_args(int argc, char** argv) {
  ACE_Get_Opt opts(argc, argv, ACE_TEXT("fhv"), 1, 0, ACE_Get_Opt::PERMUTE_ARGS, 1);
  const struct {
    const char* name;
    int letter;
  } longOpts[] = {{"foreground", 'f'}, {"help", 'h'}, {"version", 'v'}};
  for (const auto& o : longOpts) {
    if (opts.long_option(ACE_TEXT(o.name), o.letter, ACE_Get_Opt::NO_ARG) != 0) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unable to add long option \"%s\"\n"), o.name));
      return -1;
    }
  }
  for (int c; (c = opts()) != EOF;) {
    switch (c) {
      case 'f':
        op_foreground = 1;
        break;
      case 'h':
        op_help = 1;
        break;
      case 'v':
        op_version = 1;
        break;
      default:
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Found an unknown option (%s) we couldn't handle",
                opts.last_option());
        print_usage_and_die(1);
    }
  }
  const char* previous = nullptr;
  for (int i = opts.opt_ind(); i < argc; ++i) {
    const char* word = argv[i];
    int* flag = nullptr;
    if (std::strcmp(word, "install") == 0) flag = &op_install;
    else if (std::strcmp(word, "remove") == 0) flag = &op_remove;
    else if (std::strcmp(word, "start") == 0) flag = &op_start;
    else if (std::strcmp(word, "stop") == 0) flag = &op_stop;
    else if (std::strcmp(word, "version") == 0) flag = &op_version;
    else if (std::strcmp(word, "help") == 0) flag = &op_help;
    if (!flag) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found an unknown non-option argument(%s) we couldn't handle.\n",
              word);
      print_usage_and_die(1);
    }
    if (previous) {
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Please specify either \"%s\" or \"%s\". \n", previous, word);
      print_usage_and_die(1);
    }
    *flag = 1;
    previous = word;
  }
  if (op_help && op_version) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "No other argument is allowed along with \"%s\" argument.",
            "version");
    print_usage_and_die(1);
  }
  return 0;
}

// ---------------------------------------------------------------- signals

SignalHandler::SignalHandler(ZERIzoze* agent) : agent_(agent) {}

SignalHandler::~SignalHandler() {
  if (pipe_[0] >= 0) {
    signalPipeWrite = -1;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
}

int SignalHandler::install() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  signalPipeWrite = pipe_[1];
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &sa, nullptr);
  return ACE_Reactor::instance()->register_handler(this, ACE_Event_Handler::READ_MASK);
}

int SignalHandler::handle_input(ACE_HANDLE) {
  unsigned char b;
  while (::read(pipe_[0], &b, 1) == 1) handle_signal(b);
  return 0;
}

int SignalHandler::handle_signal(int signum, siginfo_t*, ucontext_t*) {
  if (signum == SIGTERM && !quitting_) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Processing SIGTERM\n");
    quitting_ = true;
    serviceStop(agent_);
  }
  return 0;
}

// ---------------------------------------------------------------- helpers

int serviceStart(void* agent) { return static_cast<ZERIzoze*>(agent)->serve(); }

int serviceStop(void* agent) { return static_cast<ZERIzoze*>(agent)->notifyQuit(); }

void logRollCallback() {
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Log has been rotated: %s version %s", ZERIZOZE_NAME, ZERIZOZE_VER);
}

void stdOutCallback(const std::string& line) {
  KDR_LOG(KELDORA_CATEGORY_STDOUT, KELDORA_INFO, "%s", line.c_str());
}

void stdErrCallback(const std::string& line) {
  KDR_LOG(KELDORA_CATEGORY_STDERR, KELDORA_WARN, "%s", line.c_str());
}

int getMajorVersion(const std::string& version) {
  int major = 0;
  for (char c : version) {
    if (c < '0' || c > '9') break;
    major = major * 10 + (c - '0');
    if (major > 1000000) break;
  }
  return major;
}

// ---------------------------------------------------------------- the agent

ZERIzoze::ZERIzoze() {
  ACE::init();
  startTime_ = ACE_OS::gettimeofday();
}

ZERIzoze::~ZERIzoze() {
  acceptor_.reset();
  ACE::fini();
}

ACE_Time_Value ZERIzoze::getUptime() const { return ACE_OS::gettimeofday() - startTime_; }

int ZERIzoze::notifyQuit() {
  quitRequested_ = true;
  return ACE_Reactor::instance()->end_reactor_event_loop();
}

namespace {
// One working agent at a time: a second one (a second start, or a watchdog's fork while
// another agent serves) would take the running agent's copy runs, uploads and mounts for
// leftovers of a dead one. The lock lives as long as the process; its file names the
// holder. 1: taken; 0: another agent holds it, `holder` names it; -1: no lock file.
int takeAgentLock(const std::string& path, std::string& holder) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // flock, not fcntl: a record lock would go with the first close of any other descriptor
  // of the file in this process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    char buf[32] = {0};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) holder.assign(buf, static_cast<size_t>(n));
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    ::close(fd);
    return held ? 0 : -1;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the name of the holder is missing.
  }
  return 1;  // the descriptor stays open: closing it would drop the lock
}

// Beside the agent lock, the agent holds "zerizoze.serving" while its main loop runs. A
// start that finds the agent lock taken tells by it an agent that serves from one that is
// still starting or already stopping.
int servingFd = -1;

std::string servingLockPath() { return dirs().configDir() + "/zerizoze.serving"; }

void markServing() {
  const int fd = ::open(servingLockPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A start that looks at it holds it for a moment only.
  for (int n = 0; fd >= 0 && n < 100; ++n) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      servingFd = fd;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    Clock::sleepFor(std::chrono::milliseconds(10));
  }
  const LastError why;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
          "Cannot hold %s: %s; a second start would wait beside this agent, and start one once it has stopped",
          servingLockPath().c_str(), why.c_str());
  if (fd >= 0) ::close(fd);
}

void markStopping() {
  if (servingFd < 0) return;
  // Explicitly: a child forked a moment ago shares the descriptor until its exec.
  ::flock(servingFd, LOCK_UN);
  ::close(servingFd);
  servingFd = -1;
}

bool holderServes() {
  const int fd = ::open(servingLockPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// A start under a watchdog that finds another agent watches it: one that serves is left
// alone after 10 seconds (the stop of a restart may have been sent a moment before); one
// that is starting or stopping, until it serves or has gone, for a minute at most.
const std::chrono::milliseconds kAgentWatchPoll(100);
const int kServingWatchPolls = 100;
const int kPassingWatchPolls = 600;

// A SIGTERM held back since start-up.
bool stopAsked() {
  sigset_t pending;
  return ::sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
}

// Until the handler is in place a SIGTERM waits instead of ending the process without
// its shutdown.
void holdSigterm() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
}
}  // namespace

int ZERIzoze::run(int argc, char** argv) {
  // A standard descriptor closed at start would be the number the log file gets, and the
  // capture of standard output or error would then move the log itself onto its pipe:
  // each closed one is opened on /dev/null first.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  holdSigterm();
  UnixProcessDaemonizer* daemonizer = UNIX_PROCESS_DAEMONIZER::instance();
  daemonizer->setidentity(ZERIZOZE_NAME, ZERIZOZE_TITLE, ZERIZOZE_DESC);
  daemonizer->startCallback(serviceStart, this);
  daemonizer->stopCallback(serviceStop, this);

  ArgParser args;
  args.parse_args(argc, argv);
  dirs().setExecutableName(argv[0]);

  if (args.op_help) args.print_usage_and_die(0);
  if (args.op_version) {
    std::printf("%s version %s\n", ZERIZOZE_NAME, ZERIZOZE_VER);
    std::fflush(stdout);
    return 0;
  }
  if (args.op_stop) {
    std::printf("Stopping daemon %s. It may take a few minutes for the service to stop completely.\n", argv[0]);
    std::fflush(stdout);
    return daemonizer->stop();
  }
  // Refused before detaching: the watchdog would restart, every minute and for good, a
  // worker that can never run, and the detach would have exited 0.
  if ((args.op_install || args.op_start) && ::geteuid() != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to start Keldora agent with the non-root privilege\n");
    return -1;
  }
  if (args.op_install) {
    std::printf("Installing the server %s\n", argv[0]);
    std::fflush(stdout);
    watched_ = true;
    return daemonizer->insert();
  }
  if (args.op_remove) return daemonizer->remove();
  if (args.op_start) {
    std::printf("Starting %s as a daemon. It may take a few minutes for the service to start completely.\n", argv[0]);
    std::fflush(stdout);
    watched_ = true;
    return daemonizer->start();
  }
  if (args.op_foreground) return serviceStart(this);
  return 0;
}

int ZERIzoze::initInstallationPath() {
  dirs().init();
  return 0;
}

int ZERIzoze::openLog() {
  ConnectorConfig& cfg = config();
  // By the same rules the live watcher reads them with; a refused value gives way to the
  // default, reported once the log is open.
  std::string refused[3];
  const int count = static_cast<int>(cfg.number(ConnectorConfig::LOG_COUNT, &refused[0]));
  const int64_t size = cfg.number(ConnectorConfig::LOG_SIZE, &refused[1]) << 20;
  const unsigned mode = static_cast<unsigned>(cfg.number(ConnectorConfig::LOG_PERMISSIONS, &refused[2]));
  const boost::filesystem::path file(dirs().logFilePath());
  MakeDirectoryAll(file.parent_path(), 0755);
  KeldoraLogger& logger = KeldoraSingleton<KeldoraLogger>::ref();
  const int rc = logger.init(file.parent_path(), file.filename().string(), count, size, mode);
  if (rc != 0) return rc;
  for (const std::string& r : refused)
    if (!r.empty()) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s", r);
  logger.setLogRollCallback(logRollCallback);
  int r = captureStdOut(stdOutCallback);
  if (r != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Capturing stdout failed: %d", r);
  r = captureStdErr(stdErrCallback);
  if (r != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Capturing stderr failed: %d", r);
  logger.watchForConfigChanges(dirs().configDir(), ConnectorConfig::CONFIG_FILE_NAME, 5, "LogCount", "LogSize",
                               "LogPermissions");
  return 0;
}

int ZERIzoze::initXmlParser() {
  XmlFileParser::InitializeXmlParser();
  return 0;
}

// The library's global memory is left to the process's end: a provider or job thread may
// still be finishing (its per-thread state goes only as it exits), and a cleanup under it
// crashes it or leaves that state behind.
int ZERIzoze::finiXmlParser() { return 0; }

int ZERIzoze::parseXmlConfig() {
  config().init(dirs().configDir(), true);
  // The legacy file is read only from the configuration folder.
  migrateLegacyXmlConfig(dirs().configDir(), [](int port) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Old hyx.xml found, moving settings into connector.conf\n");
    return config().set(ConnectorConfig::PORT, port);
  });
  return 0;
}

int ZERIzoze::initProviders() {
  // Jobs and services reach the session of a session thread through the framework's view.
  JobSession::setThreadSessionLookup(&SessionJobAdapter<SessionContext>::current);
  registerOracleProvider(kOracleServices);
  registerDasProvider();
  registerGenericProvider();
  registerStorageMgmtProvider();
  const int rc = KeldoraSingleton<ServiceProviderManager>::ref().initProviders("");
#ifdef KDR_TEST_BUILD
  // Dialogue tests of test builds name their stand-in provider here.
  const char* testProviders = std::getenv("KDR_TEST_PROVIDERS");
  if (rc == 0 && testProviders && std::string(testProviders).find("TestApp") != std::string::npos) {
    static testapp::Provider provider;
    KeldoraSingleton<ServiceProviderManager>::ref().getProviders().push_back(&provider);
  }
#endif
  return rc;
}

int ZERIzoze::finiProviders() { return KeldoraSingleton<ServiceProviderManager>::ref().finiProviders(); }

int ZERIzoze::initStatLogger() {
  ConnectorStatMonitor::monitorStats([]() {
    std::vector<std::string> jobs;
    ACE_Guard<ACE_Thread_Mutex> g(SessionContext::sclMtx);
    for (SessionContext* s : SC_List)
      if (s && s->getEngineMessenger()) jobs.push_back(s->getJobName());
    return jobs;
  });
  return 0;
}

// The reboot re-mount service replays each saved mount through the replay controller.
int ZERIzoze::initRemount() {
  RebootRemount::setReplayer(&RemountController::replay);
  return RebootRemount::remount();
}

// The device manager's start-up, then the ASM re-initialisation in the background (it
// also brings the LUN-tracking journal up to date).
int ZERIzoze::initializeASM() {
  vdsManager().initialize();
  InitializeASM::runinitialize();
  return 0;
}

int ZERIzoze::initCleanupHandler() {
  ConnectorCleanupHandler::cleanupTempDirs();
  return 0;
}

int ZERIzoze::initCorelimit() {
  if (!config().isEnabled(ConnectorConfig::ENABLE_CORE)) return 0;
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Setting core limit to unlimited\n");
  struct rlimit rl;
  rl.rlim_cur = RLIM_INFINITY;
  rl.rlim_max = RLIM_INFINITY;
  return ::setrlimit(RLIMIT_CORE, &rl);
}

int ZERIzoze::setupSignalHandler() {
  sh_ = new SignalHandler(this);
  // The handler first: a SIGTERM held back since start-up arrives with the new mask.
  if (sh_->install() != 0)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to watch for SIGTERM: %s", LastError().c_str());
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  return 0;
}

void ZERIzoze::terminateChildProcesses() {
  ChildProcessRegistration::stopAll();
}

int ZERIzoze::listenForConnections() {
  const unsigned short port = config().get<unsigned short>(ConnectorConfig::PORT);
  // The reboot re-mount reaches the listener by the same text.
  const std::string addrText = config().listenAddress("");
  ACE_INET_Addr addr;
  if (addr.set(addrText.c_str()) != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "Failed to listen on port %d: %s\n", port, LastError().c_str());
    return -1;
  }
  acceptor_.reset(new SessionAcceptor);
  if (acceptor_->open(addr, ACE_Reactor::instance(), 0, 1, 1) != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "Failed to listen on port %d: %s\n", port, LastError().c_str());
    return -1;
  }
  const ACE_HANDLE h = acceptor_->get_handle();
  if (h == ACE_INVALID_HANDLE) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "Failed to listen on port %d\n", port);
    return -1;
  }
  const int fl = ::fcntl(h, F_GETFD);
  if (fl == -1 || ::fcntl(h, F_SETFD, fl | FD_CLOEXEC) == -1)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to set close_on_exec flag on listening socket\n");
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Listening for connections at port %d\n", listeningPort());
  std::string linkMode;
  config().get(ConnectorConfig::LISTEN_SSL, linkMode);
  if (linkMode == "plain-text")
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "This connector is configured to not use TLS for appliance connections. This option is obsolete and will "
            "be ignored, only TLS connections are supported.");
  return 0;
}

int ZERIzoze::listeningPort() const {
  if (!acceptor_) return -1;
  ACE_INET_Addr local;
  if (acceptor_->acceptor().get_local_addr(local) != 0) return -1;
  return local.get_port_number();
}

void ZERIzoze::updateVersionInfo() {
  ConnectorConfig& cfg = config();
  cfg.remove(ConnectorConfig::UPGRADE_VERSION);
  std::string recorded;
  cfg.get(ConnectorConfig::CURRENT_VERSION, recorded);
  if (recorded.empty() || recorded != ZERIZOZE_VER)
    cfg.set(ConnectorConfig::UPGRADE_DATE, static_cast<long long>(std::time(nullptr)));
  if (getMajorVersion(recorded) <= 10) cfg.set(ConnectorConfig::UPGRADE_PKI, "true");
  cfg.set(ConnectorConfig::CURRENT_VERSION, ZERIZOZE_VER);
}

void ZERIzoze::stopSessions(const ACE_Time_Value& limit) {
  {
    ACE_Guard<ACE_Thread_Mutex> g(SessionContext::sclMtx);
    for (SessionContext* s : SC_List) {
      if (!s || !s->getEngineMessenger()) continue;
      s->getEngineMessenger()->setJobEndFlag(true);
      s->setCancelRequested();
    }
  }
  SessionContext::endAllWithoutJob();
  const ACE_Time_Value deadline = ACE_OS::gettimeofday() + limit;
  int left = SessionContext::liveSessionCount();
  while (left > 0 && ACE_OS::gettimeofday() < deadline) {
    ACE_OS::sleep(ACE_Time_Value(0, 100 * 1000));
    SessionContext::endAllWithoutJob();
    left = SessionContext::liveSessionCount();
  }
  if (left > 0)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%d session(s) still running at shutdown", left);
  // A session that left still closes down on its thread; the parser and the providers
  // are ended only after that.
  while (left == 0 && SessionContext::sessionThreadCount() > 0 && ACE_OS::gettimeofday() < deadline)
    ACE_OS::sleep(ACE_Time_Value(0, 10 * 1000));
  SessionContext::joinEndedThreads();
}

#define START_STEP(call, message)                                      \
  do {                                                                 \
    const int rc_ = (call);                                            \
    if (rc_ != 0) {                                                    \
      KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, message, rc_);   \
      return rc_;                                                      \
    }                                                                  \
  } while (0)

int ZERIzoze::serve() {
  // Again in the watchdog's working process, which starts with an empty mask.
  holdSigterm();
  ::umask(077);
  if (::geteuid() != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to start Keldora agent with the non-root privilege\n");
    return -1;
  }
  START_STEP(initInstallationPath(), "Failed initializing Keldora installation path %d\n");
  // Before the log opens: a second agent must not rotate the running one's log either.
  {
    std::string holder;
    const std::string lockPath = dirs().configDir() + "/zerizoze.lock";
    int taken = takeAgentLock(lockPath, holder);
    for (int serving = 0, passing = 0; watched_ && taken == 0 && !stopAsked();) {
      if (holderServes() ? ++serving > kServingWatchPolls : ++passing > kPassingWatchPolls) break;
      Clock::sleepFor(kAgentWatchPoll);
      holder.clear();
      taken = takeAgentLock(lockPath, holder);
    }
    if (taken == 0) {
      const char* const who = holder.empty() ? "?" : holder.c_str();
      if (watched_ && stopAsked()) {
        // Stopped while it waited: 0 ends the watchdog as well.
        std::fprintf(stderr, "%s: stopped while another agent process (%s) was running\n", ZERIZOZE_NAME, who);
        std::fflush(stderr);
        return 0;
      }
      if (watched_ && !holderServes()) {
        // Not 0: the watchdog tries again later, so a restart that came while the old
        // agent was still shutting down still ends with an agent.
        std::fprintf(stderr, "%s: another agent process (%s) is starting or stopping; this one tries again later\n",
                     ZERIZOZE_NAME, who);
        std::fflush(stderr);
        return 1;
      }
      std::fprintf(stderr, "%s: another agent process (%s) is running; this one ends\n", ZERIZOZE_NAME, who);
      std::fflush(stderr);
      // Under a watchdog 0 ends the watchdog too: one left behind would start an agent
      // as soon as the running one had been stopped.
      return watched_ ? 0 : 1;
    }
    if (taken < 0)
      std::fprintf(stderr, "%s: cannot lock %s: %s; a second agent would not be kept out\n", ZERIZOZE_NAME,
                   lockPath.c_str(), std::strerror(errno));
  }
  struct stat st;
  const bool firstStart = ::stat(dirs().logFilePath().c_str(), &st) != 0;
  // The log settings live in connector.conf, so the file is known before the log opens.
  config().init(dirs().configDir(), true);
  START_STEP(openLog(), "Failed initializing logger: %d\n");
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s starting up ...\n", ZERIZOZE_NAME);

  if (std::setlocale(LC_ALL, "C")) {
    ::setenv("LANG", "", 1);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Locale is initialized to C \n");
  } else {
    const char* current = std::setlocale(LC_ALL, nullptr);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Failed to initialize Locale to C, current Locale is %s \n",
            current ? current : "");
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Initializing COLUMNS environmental variable to 1024");
  ::setenv("COLUMNS", "1024", 1);
  enablePrivileges();
  if (const int e = raiseOpenFileLimit())
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Unable to raise the open-file limit: %s", LastError(e).c_str());
  // The process reactor on epoll, before anything registers with it: the select-based
  // default aborts the process once a descriptor reaches FD_SETSIZE.
  delete ACE_Reactor::instance(newPollReactor(), true);
  START_STEP(setupSignalHandler(), "Failed setting up singnal handler, exiting %d ...\n");
  initXmlParser();
  START_STEP(parseXmlConfig(), "Failed parsing xml configuration, exiting %d ...\n");
  // The challenge key and the data keys come from the root-only key file.
  if (!loadAgentKeys())
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR,
            "No usable key file %s: commands that must pass the challenge will be refused",
            agentKeyFilePath().c_str());
  if (!config().isEnabled(ConnectorConfig::CHALLENGE_CLIENT))
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "ChallengeClient is disabled: any peer that completes the TLS handshake can command this agent");
  START_STEP(initVssProvider(), "Failed initializing VSS provider, exiting %d ...\n");
  START_STEP(initProviders(), "Failed initializing connectors, exiting %d ...\n");
  initCorelimit();
  if (firstStart) {
    Host host;
    host.discoverHostDetails();
    std::string xml;
    host.saveAsXml(xml);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s\n", xml.c_str());
    vdsManager().queryHbaAttributes();
  }
  initStatLogger();
  // Copy runs that a killed agent left behind end before any job touches their LUNs.
  copy_engine_runs::stopOrphans();
  // So do the database tool's runs of jobs that ended with that agent.
  copy_engine_runs::stopOrphanRuns("rmanruns", true, "RMAN");
  // Uploads that a killed agent was receiving never reach their names.
  binary_upload::removeLeftovers(dirs().uploadDir(), 0);
  binary_upload::removeLeftovers(dirs().pkgDir(), 2);
  initializeASM();
  mount_records::setReleaser("pool", [](const std::string& pool) {
    std::vector<std::string> imported;
    Zpool::instance().getZpoolList(imported);
    if (std::find(imported.begin(), imported.end(), pool) == imported.end()) return 0;
    return Zpool::instance().exportPool(pool);
  });
  mount_records::setReleaser("diskgroup", [](const std::string& diskgroup) {
    ASMManager& asmm = ASMManager::instance();
    return asmm.isDiskgroupMounted(diskgroup, "") ? asmm.unmountDiskgroup(diskgroup, false, false) : 0;
  });
  // What in-band restores cut short had stopped comes up again once their volumes are back.
  mount_records::setStarter("diskgroup", [](const std::vector<std::string>& values) {
    return values.size() == 1 ? ASMInstance::instance().startDiskgroup(values[0], "") : -1;
  });
  mount_records::setStarter("database", &OracleRestoreService::startStoppedDatabase);
  RebootRemount::undoInterruptedMounts();
  // The daily clean-up of old job folders starts once the undo has read what they hold.
  initCleanupHandler();
  // Their disk groups and databases need ASM, which after a host reboot the initialiser
  // above waits for: they start once it has ended, waiting at most as long as it waits
  // for ASM and ten minutes for its other steps.
  const int asmWait = config().get<int>(ConnectorConfig::ASM_INITIALIZE_TIMEOUT);
  RebootRemount::startStoppedWhenReady(&InitializeASM::waitForEnd,
                                       std::chrono::seconds(std::max(asmWait, 0)) + std::chrono::minutes(10));
  // After the device manager is set up; the replays wait for the listener below.
  initRemount();
  updateVersionInfo();
  if (!SSL_CONTEXT()->getInitStatus()) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "SSL Context is not setup yet");
  const int lrc = listenForConnections();
  if (lrc != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed listening for connections, exiting %d ...\n", lrc);
    return lrc;
  }
  RebootRemount::listenerReady();
  markServing();
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s(version %s) is open for business!\n", ZERIZOZE_NAME,
          ZERIZOZE_VER);
  UNIX_PROCESS_DAEMONIZER::instance()->reportRunning();

  ACE_Reactor* reactor = ACE_Reactor::instance();
  reactor->owner(ACE_Thread::self());
  while (!quitSignalled()) {
    if (reactor->handle_events() == -1 && reactor->reactor_event_loop_done()) break;
  }
  markStopping();

  // No more connections, then the running sessions end before what they use goes.
  if (acceptor_ && acceptor_->close() != 0)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to shutdown the listening socket: %s\n",
            LastError().c_str());
  InitializeASM::requestStop();
  stopSessions(kSessionStopLimit);
  // A replay in progress has lost its session above; the re-mount thread ends before
  // what it uses goes.
  if (!RebootRemount::shutdown(std::chrono::seconds(20)))
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "The reboot re-mount service is still running at shutdown");
  terminateChildProcesses();
  // A job that was inside a command sees it killed now; with no command to start any
  // more it ends, and it does so before what it uses goes.
  stopSessions(kSessionEndAfterKill);
  if (!InitializeASM::waitForEnd(std::chrono::seconds(30)))
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "The ASM initializer still runs at shutdown\n");
  else
    InitializeASM::joinEnded();
  finiProviders();
  finiVssProvider();
  finiXmlParser();
  UNIX_PROCESS_DAEMONIZER::instance()->reportShutdown();
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s(version %s) stopped, exiting gracefully.\n", ZERIZOZE_NAME,
          ZERIZOZE_VER);
  return 0;
}
